// Splits a URI text into its components without copying: every component is
// a range of positions into the caller's text. The websocket client reads the
// scheme, slashes, host or address and port; the rest is recorded only.
#pragma once

// A component: [begin, end) in the parsed text. Both null when not found.
// Valid only as long as the parsed text.
struct uri_range {
  const char* begin;
  const char* end;
};

// Owned by the caller, usually on the stack. address and host exclude each
// other: a host that starts with a digit or "[" is an address (an IPv6
// literal keeps its brackets), anything else a host name.
struct uri_parts {
  uri_range scheme;    // text before the scheme's colon
  uri_range slashes;   // the one or two "/" right after that colon
  uri_range user;      // user name of a user information part ending in "@"
  uri_range password;  // after the user name's ":", up to the "@"
  uri_range address;   // IP literal host
  uri_range host;      // host name
  uri_range port;      // after the host's last ":", when it starts with a digit
  uri_range path;      // directory part of the path, up to and including its last "/"
  uri_range file;      // last segment of the path
  uri_range fragment;  // after "#"
  uri_range query;     // after "?"
  uri_range params;    // after ";"
};

// Never rejects a malformed component; it records what it finds and never
// reads past the terminator. Returns false for a null or empty text (parts
// left untouched, so clear them first) and for a text whose scheme colon is
// its last character (parts cleared); true otherwise. A text that ends where the host would
// start ("ws://", "ws:/x") has no host.
bool uri_parse(uri_parts* parts, const char* text);
