<?xml version="1.0" encoding="utf-8"?>
<!-- Turns a result document of module_test into the trace page: one row per
     step echo in the colour of its object, the debug entries in foldable
     blocks, the error entry, and a summary with the number of steps and the
     legend of the objects. The runner's -html option writes the same page
     while it runs (reports/html_trace.cpp); the structure is described in
     docs/design.md, "Trace page", and both must keep to it. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="utf-8" indent="no" doctype-system="about:legacy-compat"/>

  <!-- The debug entries that follow a step, keyed by that step; those before
       the first step have the key "". -->
  <xsl:key name="debug-run" match="/test/steps/dbg" use="generate-id(preceding-sibling::*[not(self::dbg)][1])"/>

  <!-- The error entry is the last thing the engine writes into the steps
       section; a script's own step that looks like one stays a step. -->
  <xsl:variable name="error" select="/test/steps/*[last()][self::chk][@obj = 'test-engine'][error]"/>
  <xsl:variable name="steps" select="/test/steps/*[not(self::dbg)][count(. | $error) != count($error)]"/>

  <!-- What the encoder writes as a reference in an attribute value. -->
  <xsl:variable name="attribute-specials">&amp;&lt;&gt;"'&#10;&#13;</xsl:variable>

  <xsl:template match="/">
    <html lang="en">
      <head>
        <title>module_test trace</title>
        <style>
/* the trace page; engine/test.xsl and engine/html_trace.cpp hold the same style */
body{margin:0;font:14px/1.35 system-ui,sans-serif;color:#111;background:#f4f4f4;display:flex;flex-direction:column}
.summary{order:-1;padding:.6em 1em;background:#fff;border-bottom:1px solid #aaa}
.summary h1{font-size:1.2em;margin:0 0 .3em}
.summary p{margin:.2em 0}
.failed a{color:#b00000;font-weight:bold}
.legend{list-style:none;margin:.4em 0 0;padding:0;display:flex;flex-wrap:wrap;gap:.3em}
.obj{padding:.1em .5em;border:1px solid #888;border-radius:3px;font:12px monospace}
.trace{padding:.5em 1em;counter-reset:step}
.step{counter-increment:step;display:flex;gap:.6em;align-items:baseline;padding:.15em .5em;margin:1px 0;border-left:6px solid #777;background:#fff}
.step::before{content:counter(step);min-width:3em;text-align:right;color:#555;font:11px monospace}
.step>b,#error>b{font:bold 12px monospace;padding:0 .4em;border-radius:3px;color:#fff;background:#555}
.step>i{font-style:normal;font-weight:bold;flex:0 0 15.5em;overflow-wrap:anywhere}
.exe{margin-top:.5em;border-left-color:#000}
.exe>b{background:#000}
.chk{margin-left:3em}
.chk>i{flex-basis:12.5em}
.inc{border-left-style:dashed;border-left-color:#0050c0;background:#e8f0ff}
.inc>b{background:#0050c0}
.step>code,.dbg{font:12px/1.3 monospace;white-space:pre-wrap;word-break:break-all}
.debug{margin:1px 0 1px 6.5em}
.debug summary{font:11px monospace;color:#666;cursor:pointer}
.dbg{background:#fff;border-left:3px solid #bbb;padding:0 .5em}
#error{margin:.5em 0;padding:.4em .8em;border:3px solid #600;color:#fff;font-weight:bold;background:#c00000}
#error .file{font-weight:normal}
#error .file::before{content:"in "}
.step[data-line]::after{content:attr(data-script) ":" attr(data-line);margin-left:auto;padding-left:1em;font:11px monospace;color:#555;white-space:nowrap}
#failed-step{outline:3px solid #c00000;background:#ffe0e0}
#error>a{color:#fff}
#error>pre{margin:.4em 0 0;padding:.4em;font:12px/1.3 monospace;font-weight:normal;white-space:pre-wrap;color:#111;background:#fff}
.dbg[data-dump]::before{content:attr(data-dump) " ";font-weight:bold;color:#600}
</style>
      </head>
      <body>
        <main class="trace">
          <xsl:text>&#10;</xsl:text>
          <xsl:call-template name="debug-run">
            <xsl:with-param name="after" select="''"/>
          </xsl:call-template>
          <xsl:for-each select="$steps">
            <xsl:apply-templates select="." mode="step"/>
            <xsl:call-template name="debug-run">
              <xsl:with-param name="after" select="generate-id()"/>
            </xsl:call-template>
          </xsl:for-each>
          <xsl:apply-templates select="$error" mode="error"/>
        </main>
        <xsl:text>&#10;</xsl:text>
        <header class="summary">
          <h1>module_test trace</h1>
          <p class="count"><b><xsl:value-of select="count($steps)"/></b> steps</p>
          <xsl:for-each select="$error/error">
            <p class="failed"><a href="#error">Error: <xsl:value-of select="@cause"/></a></p>
          </xsl:for-each>
          <ul class="legend">
            <xsl:for-each select="/test/objects/obj">
              <li class="obj" data-obj="{@name}" style="background:#{@color}">
                <xsl:value-of select="@name"/>
                <xsl:text> </xsl:text>
                <code>
                  <xsl:value-of select="@color"/>
                </code>
              </li>
            </xsl:for-each>
          </ul>
        </header>
        <xsl:text>&#10;</xsl:text>
        <style>
          <xsl:for-each select="/test/objects/obj">
            <xsl:text>[data-obj="</xsl:text>
            <xsl:call-template name="css-string">
              <xsl:with-param name="text" select="@name"/>
            </xsl:call-template>
            <xsl:text>"]{background:#</xsl:text>
            <xsl:value-of select="@color"/>
            <xsl:text>}&#10;</xsl:text>
          </xsl:for-each>
        </style>
        <xsl:text>&#10;</xsl:text>
      </body>
    </html>
  </xsl:template>

  <!-- One row: the tag (b), the object or the included file (i) and the
       call (code); bare elements, since a page has a million of them. -->
  <xsl:template match="*" mode="step">
    <div>
      <xsl:attribute name="class">
        <xsl:text>step</xsl:text>
        <xsl:if test="self::exe or self::chk or self::inc">
          <xsl:text> </xsl:text>
          <xsl:value-of select="name()"/>
        </xsl:if>
      </xsl:attribute>
      <xsl:if test="@obj">
        <xsl:attribute name="data-obj">
          <xsl:value-of select="@obj"/>
        </xsl:attribute>
      </xsl:if>
      <xsl:if test="self::inc and @file">
        <xsl:attribute name="data-file">
          <xsl:value-of select="@file"/>
        </xsl:attribute>
      </xsl:if>
      <b>
        <xsl:value-of select="name()"/>
      </b>
      <xsl:text> </xsl:text>
      <i>
        <xsl:choose>
          <xsl:when test="self::inc">
            <xsl:value-of select="@file"/>
          </xsl:when>
          <xsl:otherwise>
            <xsl:value-of select="@obj"/>
          </xsl:otherwise>
        </xsl:choose>
      </i>
      <xsl:if test="node()">
        <xsl:text> </xsl:text>
        <code>
          <xsl:apply-templates select="node()" mode="xml"/>
        </code>
      </xsl:if>
    </div>
    <xsl:text>&#10;</xsl:text>
  </xsl:template>

  <xsl:template match="chk" mode="error">
    <div class="error" id="error" data-obj="test-engine">
      <b>error</b>
      <xsl:text> </xsl:text>
      <span class="cause">
        <xsl:value-of select="error/@cause"/>
      </span>
      <xsl:text> </xsl:text>
      <span class="file">
        <xsl:value-of select="error/@file"/>
      </span>
    </div>
    <xsl:text>&#10;</xsl:text>
  </xsl:template>

  <!-- The debug entries that follow the step whose id is after, as one
       foldable block; each entry without the line feed the document adds. -->
  <xsl:template name="debug-run">
    <xsl:param name="after"/>
    <xsl:variable name="entries" select="key('debug-run', $after)"/>
    <xsl:if test="$entries">
      <details class="debug" open="">
        <summary>debug</summary>
        <xsl:text>&#10;</xsl:text>
        <xsl:for-each select="$entries">
          <xsl:variable name="text" select="string(.)"/>
          <div class="dbg">
            <xsl:choose>
              <xsl:when test="substring($text, string-length($text)) = '&#10;'">
                <xsl:value-of select="substring($text, 1, string-length($text) - 1)"/>
              </xsl:when>
              <xsl:otherwise>
                <xsl:value-of select="$text"/>
              </xsl:otherwise>
            </xsl:choose>
          </div>
          <xsl:text>&#10;</xsl:text>
        </xsl:for-each>
      </details>
      <xsl:text>&#10;</xsl:text>
    </xsl:if>
  </xsl:template>

  <!-- The call as the encoder writes it: attribute values with references
       for LF, CR, '"', '&', '\'', '<' and '>'; text with references for '&'
       and '<'. -->
  <xsl:template match="*" mode="xml">
    <xsl:text>&lt;</xsl:text>
    <xsl:value-of select="name()"/>
    <xsl:for-each select="@*">
      <xsl:text> </xsl:text>
      <xsl:value-of select="name()"/>
      <xsl:text>="</xsl:text>
      <xsl:call-template name="escape">
        <xsl:with-param name="text" select="."/>
        <xsl:with-param name="specials" select="$attribute-specials"/>
        <xsl:with-param name="marks" select="'&amp;&amp;&amp;&amp;&amp;&amp;&amp;'"/>
      </xsl:call-template>
      <xsl:text>"</xsl:text>
    </xsl:for-each>
    <xsl:choose>
      <xsl:when test="node()">
        <xsl:text>&gt;</xsl:text>
        <xsl:apply-templates select="node()" mode="xml"/>
        <xsl:text>&lt;/</xsl:text>
        <xsl:value-of select="name()"/>
        <xsl:text>&gt;</xsl:text>
      </xsl:when>
      <xsl:otherwise>
        <xsl:text>/&gt;</xsl:text>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="text()" mode="xml">
    <xsl:call-template name="escape">
      <xsl:with-param name="text" select="."/>
      <xsl:with-param name="specials" select="'&amp;&lt;'"/>
      <xsl:with-param name="marks" select="'&amp;&amp;'"/>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="comment() | processing-instruction()" mode="xml"/>

  <!-- text with each character of specials written as its reference; one
       level per character replaced. marks: the first of specials as many
       times as there are specials, so that translate() turns every special
       into it and substring-before() finds the first. -->
  <xsl:template name="escape">
    <xsl:param name="text"/>
    <xsl:param name="specials"/>
    <xsl:param name="marks"/>
    <xsl:choose>
      <xsl:when test="string-length(translate($text, $specials, '')) = string-length($text)">
        <xsl:value-of select="$text"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:variable name="before" select="substring-before(translate($text, $specials, $marks), substring($marks, 1, 1))"/>
        <xsl:variable name="c" select="substring($text, string-length($before) + 1, 1)"/>
        <xsl:value-of select="$before"/>
        <xsl:choose>
          <xsl:when test="$c = '&amp;'">&amp;amp;</xsl:when>
          <xsl:when test="$c = '&lt;'">&amp;lt;</xsl:when>
          <xsl:when test="$c = '&gt;'">&amp;gt;</xsl:when>
          <xsl:when test="$c = '&quot;'">&amp;quot;</xsl:when>
          <xsl:when test="$c = &quot;'&quot;">&amp;apos;</xsl:when>
          <xsl:when test="$c = '&#10;'">&amp;#xA;</xsl:when>
          <xsl:when test="$c = '&#13;'">&amp;#xD;</xsl:when>
        </xsl:choose>
        <xsl:call-template name="escape">
          <xsl:with-param name="text" select="substring($text, string-length($before) + 2)"/>
          <xsl:with-param name="specials" select="$specials"/>
          <xsl:with-param name="marks" select="$marks"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A name inside a double-quoted CSS string of the style element: '\',
       '"', '<' (which could end the element) and LF as CSS escapes; a CR is
       an LF on a page, so it is escaped as one. -->
  <xsl:template name="css-string">
    <xsl:param name="text"/>
    <xsl:variable name="specials" select="'\&quot;&lt;&#10;&#13;'"/>
    <xsl:variable name="marks" select="'\\\\\'"/>
    <xsl:choose>
      <xsl:when test="string-length(translate($text, $specials, '')) = string-length($text)">
        <xsl:value-of select="$text"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:variable name="before" select="substring-before(translate($text, $specials, $marks), '\')"/>
        <xsl:variable name="c" select="substring($text, string-length($before) + 1, 1)"/>
        <xsl:value-of select="$before"/>
        <xsl:choose>
          <xsl:when test="$c = '\'">\5c </xsl:when>
          <xsl:when test="$c = '&quot;'">\22 </xsl:when>
          <xsl:when test="$c = '&lt;'">\3c </xsl:when>
          <xsl:when test="$c = '&#10;'">\a </xsl:when>
          <xsl:otherwise>\a </xsl:otherwise>
        </xsl:choose>
        <xsl:call-template name="css-string">
          <xsl:with-param name="text" select="substring($text, string-length($before) + 2)"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
