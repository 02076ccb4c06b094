/*
 * Exercises the client's opening handshake as plain functions over text and bytes, without a
 * socket. A key is made from random values, a request is formatted around it, the accept value
 * belonging to it is computed, and the server's response is judged against that value; a separate
 * check looks for an extension or subprotocol the server chose. One sample key and accept pair
 * ties the tests together, so a response built from it passes and each variation shows which
 * handshake_result it leads to. The key test sets the random stub's globals itself, as there is no
 * fixture to reset them.
 */
#include "websocket/handshake.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/random_stub.h"

namespace {

// RFC 6455 section 1.3: the nonce "the sample nonce" gives the key
// dGhlIHNhbXBsZSBub25jZQ== and the accept value s3pPLMBiTxaQ9kYGzzhZRbK+xOo=.
const char* const SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
// Belongs to SAMPLE_KEY, so the two can only change together. Its 28 base64 characters stand for
// the 20 bytes of a SHA-1 digest.
const char* const SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(Handshake, KeyLaysOutFourRandomValuesLeastSignificantByteFirst) {
  // The bytes of 0x20656874 from the lowest up are 74 68 65 20, which spell "the ", the start of
  // the sample nonce; four values give its 16 bytes. The assignment also drops whatever an earlier
  // test left in the queue.
  random_values = {0x20656874, 0x706d6173, 0x6e20656c, 0x65636e6f};
  random_draws = 0;
  char key[HANDSHAKE_KEY_SIZE];
  handshake_make_key(key);
  // 16 bytes become 24 base64 characters, and EXPECT_STREQ relies on a terminator after them, so
  // the key buffer must have room for 25.
  EXPECT_STREQ(key, SAMPLE_KEY);
  EXPECT_EQ(random_draws, 4);
}

TEST(Handshake, AcceptValueOfTheSampleKey) {
  char accept[HANDSHAKE_ACCEPT_SIZE];
  handshake_accept_for(SAMPLE_KEY, accept);
  EXPECT_STREQ(accept, SAMPLE_ACCEPT);
}

TEST(Handshake, RequestAsksForTheRootWithTheHostAlone) {
  char request[HANDSHAKE_REQUEST_SIZE];
  // Without a fourth argument the target is "/". The host text goes in as given: no brackets are
  // put around ::1.
  const uint32_t length = handshake_format_request(request, "::1", SAMPLE_KEY);
  const std::string expected = std::string("GET / HTTP/1.1\r\nHost: ::1\r\nUpgrade: websocket\r\n") +
                               "Connection: Upgrade\r\nSec-WebSocket-Key: " + SAMPLE_KEY +
                               "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // The text is built from the returned length, so a wrong count fails even when the characters
  // are right.
  EXPECT_EQ(std::string(request, length), expected);
  // The overhead is the length of the whole request with the target "/" and an empty host, so just
  // the 3 characters of "::1" come on top.
  EXPECT_EQ(length, HANDSHAKE_REQUEST_OVERHEAD + 3);
}

TEST(Handshake, RequestCarriesTheGivenTargetAndHostText) {
  char request[HANDSHAKE_REQUEST_SIZE];
  // Target and host come out unchanged, with the query, the brackets and the port.
  const uint32_t length = handshake_format_request(request, "[::1]:8080", SAMPLE_KEY, "/chat?room=1");
  const std::string expected = std::string("GET /chat?room=1 HTTP/1.1\r\nHost: [::1]:8080\r\nUpgrade: websocket\r\n") +
                               "Connection: Upgrade\r\nSec-WebSocket-Key: " + SAMPLE_KEY +
                               "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  EXPECT_EQ(std::string(request, length), expected);
}

TEST(Handshake, HostTooLongForTheRequestIsCutWithinIt) {
  const std::string host(2 * HANDSHAKE_REQUEST_SIZE, 'h');
  char request[HANDSHAKE_REQUEST_SIZE];
  // The result counts the characters stored, not those the full text would need, as snprintf would
  // return; the last place stays for the terminator. The host alone is twice the buffer, so the
  // cut falls inside it.
  EXPECT_EQ(handshake_format_request(request, host.c_str(), SAMPLE_KEY), HANDSHAKE_REQUEST_SIZE - 1);
  EXPECT_EQ(request[HANDSHAKE_REQUEST_SIZE - 1], '\0');
}

struct response_case {
  const char* name;
  std::string response;
  handshake_result result;
  // Compared only for accept_mismatch; the other cases leave it empty.
  std::string received;  // the received accept value of a mismatch
};

// Each response breaks exactly one check of the sample one.
TEST(Handshake, EachFailedCheckHasItsOwnResult) {
  // Each piece carries its own line end, and accept also the empty line that ends the header, so a
  // case can swap or drop one piece without touching the rest.
  const std::string status = "HTTP/1.1 101 Switching Protocols\r\n";
  const std::string upgrade = "Upgrade: websocket\r\n";
  const std::string connection = "Connection: Upgrade\r\n";
  const std::string accept = std::string("Sec-WebSocket-Accept: ") + SAMPLE_ACCEPT + "\r\n\r\n";
  // The empty response fails every check at once and must give status_not_101, so the status has
  // to be judged first.
  const response_case cases[] = {
      {"sample response", status + upgrade + connection + accept, handshake_result::accepted, ""},
      // Extra headers and their order do not matter; the status is read as atoi would.
      {"reordered, extra headers", "HTTP/1.1  101 OK\r\nX: y\r\n" + accept + connection + upgrade,
       handshake_result::accepted, ""},
      {"HTTP/1.0", "HTTP/1.0 101 OK\r\n" + upgrade + connection + accept, handshake_result::status_not_101, ""},
      {"status 200", "HTTP/1.1 200 OK\r\n" + upgrade + connection + accept, handshake_result::status_not_101, ""},
      {"status -101", "HTTP/1.1 -101 OK\r\n" + upgrade + connection + accept, handshake_result::status_not_101,
       ""},
      {"no status line", upgrade + connection + accept, handshake_result::status_not_101, ""},
      // The status line is the first line, and the code stands on it.
      {"101 only in a later header",
       "HTTP/1.0 403 Forbidden\r\nX-Note: HTTP/1.1 101 OK\r\n" + upgrade + connection + accept,
       handshake_result::status_not_101, ""},
      {"status line after another line", "X: y\r\n" + status + upgrade + connection + accept,
       handshake_result::status_not_101, ""},
      {"code on the next line", "HTTP/1.1 \r\n101 OK\r\n" + upgrade + connection + accept,
       handshake_result::status_not_101, ""},
      {"Connection keep-alive", status + upgrade + "Connection: keep-alive\r\n" + accept,
       handshake_result::connection_not_upgrade, ""},
      {"no Connection", status + upgrade + accept, handshake_result::connection_not_upgrade, ""},
      // Header names and the Upgrade and Connection values are matched
      // without case (RFC 6455 section 4.1); Connection is a token list.
      {"Upgrade value case", status + "Upgrade: WebSocket\r\n" + connection + accept, handshake_result::accepted,
       ""},
      {"Connection value case", status + upgrade + "Connection: upgrade\r\n" + accept, handshake_result::accepted,
       ""},
      {"header names in lower case",
       status + "upgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-accept: " + SAMPLE_ACCEPT + "\r\n\r\n",
       handshake_result::accepted, ""},
      {"Connection token list", status + upgrade + "Connection: keep-alive, Upgrade\r\n" + accept,
       handshake_result::accepted, ""},
      {"Connection on two lines", status + upgrade + "Connection: keep-alive\r\nConnection: upgrade \r\n" + accept,
       handshake_result::accepted, ""},
      {"Upgrade token only part of a Connection token", status + upgrade + "Connection: Upgraded\r\n" + accept,
       handshake_result::connection_not_upgrade, ""},
      {"Connection name inside another header", status + upgrade + "X-Connection: Upgrade\r\n" + accept,
       handshake_result::connection_not_upgrade, ""},
      {"Upgrade value other than websocket", status + "Upgrade: websocket2\r\n" + connection + accept,
       handshake_result::upgrade_not_websocket, ""},
      // The accept value is base64: its case counts.
      {"accept value case", status + upgrade + connection + "Sec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n",
       handshake_result::accept_mismatch, "S3PPLMBITXAQ9KYGZZHZRBK+XOO="},
      // Exactly one blank after the colon.
      {"no blank after the colon", status + "Upgrade:websocket\r\n" + connection + accept,
       handshake_result::upgrade_not_websocket, ""},
      {"no accept header", status + upgrade + connection + "\r\n", handshake_result::accept_missing, ""},
      {"wrong accept value", status + upgrade + connection + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n",
       handshake_result::accept_mismatch, "AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      // The value is the whole value, shown whole; blanks around it are not part of it.
      {"accept value with more after it",
       status + upgrade + connection + "Sec-WebSocket-Accept: " + SAMPLE_ACCEPT + "x==\r\n\r\n",
       handshake_result::accept_mismatch, std::string(SAMPLE_ACCEPT) + "x=="},
      {"accept value with blanks around it",
       status + upgrade + connection + "Sec-WebSocket-Accept:  " + SAMPLE_ACCEPT + " \t\r\n\r\n",
       handshake_result::accepted, ""},
      // The received value goes no further than the received bytes.
      {"accept value cut short", status + upgrade + connection + "Sec-WebSocket-Accept: s3pP",
       handshake_result::accept_mismatch, "s3pP"},
      {"empty response", "", handshake_result::status_not_101, ""},
  };
  for (const response_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* data = reinterpret_cast<const uint8_t*>(c.response.data());
    // The size goes along with the pointer, and nothing may depend on a line end or terminator at
    // the end: the case cut short stops right after "s3pP".
    const handshake_verdict verdict =
        handshake_check_response(data, static_cast<uint32_t>(c.response.size()), SAMPLE_ACCEPT);
    EXPECT_EQ(verdict.result, c.result);
    if (c.result == handshake_result::accept_mismatch) {
      // The received value is delimited by received_length, so it is not read as a terminated
      // string.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(verdict.received_accept), verdict.received_length),
                c.received);
    }
  }
}

// Only the given length counts: a valid response beyond it is not seen.
TEST(Handshake, ResponseIsJudgedWithinItsLength) {
  const std::string response = std::string("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
                               "Sec-WebSocket-Accept: " + SAMPLE_ACCEPT + "\r\n\r\n";
  const auto* data = reinterpret_cast<const uint8_t*>(response.data());
  // The last 8 bytes are the two line ends and "xOo=", so the accept value within the length has
  // 24 characters instead of 28 and differs.
  EXPECT_EQ(handshake_check_response(data, static_cast<uint32_t>(response.size() - 8), SAMPLE_ACCEPT).result,
            handshake_result::accept_mismatch);
  // 30 bytes hold the 17 of the status line and 13 more, "Upgrade: webs". The Upgrade value is cut
  // and Connection is absent, yet connection_not_upgrade is expected: Connection is judged before
  // Upgrade.
  EXPECT_EQ(handshake_check_response(data, 30, SAMPLE_ACCEPT).result, handshake_result::connection_not_upgrade);
}

// Section 4.1: the client offers no extension and no subprotocol; a field
// that chooses one, in any case and with any blanks after the colon, is
// found; an empty one, or the name inside another field, is not.
TEST(Handshake, ChoicesOfAnExtensionOrSubprotocolAreFound) {
  // fields holds zero or more complete header lines, each with its own line end, and doubles as
  // the trace label. A missing blank after the colon does not hide a choice here, while
  // handshake_check_response turns down "Upgrade:websocket".
  const struct {
    const char* fields;
    handshake_result result;
  } cases[] = {
      {"", handshake_result::accepted},
      {"Sec-WebSocket-Extensions: permessage-deflate\r\n", handshake_result::extension_chosen},
      {"sec-websocket-extensions:x-webkit-deflate-frame\r\n", handshake_result::extension_chosen},
      {"Sec-WebSocket-Extensions:\t permessage-deflate; client_max_window_bits\r\n",
       handshake_result::extension_chosen},
      {"Sec-WebSocket-Protocol: chat\r\n", handshake_result::protocol_chosen},
      {"SEC-WEBSOCKET-PROTOCOL:  mqtt \r\n", handshake_result::protocol_chosen},
      {"Sec-WebSocket-Extensions: \r\nSec-WebSocket-Protocol:\r\n", handshake_result::accepted},
      {"X-Note: Sec-WebSocket-Protocol: chat\r\n", handshake_result::accepted},
      {"Sec-WebSocket-Extensions-Note: x\r\n", handshake_result::accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // Apart from fields this is a response with the sample accept value, so any result other than
    // accepted comes from the inserted lines.
    const std::string response = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                                 "Connection: Upgrade\r\n" + c.fields + "Sec-WebSocket-Accept: " + SAMPLE_ACCEPT +
                                 "\r\n\r\n";
    // Takes no expected accept value: it reports a choice through the same handshake_result, with
    // accepted meaning that none was found.
    EXPECT_EQ(handshake_check_choices(reinterpret_cast<const uint8_t*>(response.data()),
                                      static_cast<uint32_t>(response.size())),
              c.result);
  }
}

}  // namespace
