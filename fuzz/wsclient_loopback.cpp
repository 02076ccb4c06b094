// wsclient through the real socket layer (TCP or TLS) on loopback, against a
// server thread that replays the input's bytes, in process: wsclient's main
// is linked in under another name and called once per input with
//   wsclient [-no-strict] -m M [-w] [-c CA] ws[s]://127.0.0.1:PORT/
// standard input a pipe holding a few lines (or /dev/null), standard
// output and error captured. Between runs the process is put back: the signal mask, the
// descriptors wsclient left open (its signalfd), standard input.
//
// Input: two control bytes, then the server's bytes.
//   byte 0, bits 0-1  -m: 8, 126, 1000 or 65536 bytes
//           bit 2     standard input ends at once (else it stays open, so
//                     only the server ends the session)
//           bit 3     -w
//           bits 4-5  a stop signal to wsclient: none, SIGINT, SIGTERM, none
//           bit 6     standard input is /dev/null (read on every turn of
//                     the loop, and at its end at once)
//           bit 7     TLS: the server ends TCP without close_notify
//   byte 1, bits 0-1  lines on standard input
//           bits 2-4  the signal comes once the server wrote this many pieces
//           bit 5     with standard input ending at once and no -w, and a
//                     whole response head in its bytes, the server ends
//                     its side only once the client's close frame (or its
//                     end) came
//           bit 6     the client runs strict (else -no-strict)
// The server's bytes are pieces separated by "@@@@", each written by a
// write of its own (a TLS record of its own), a millisecond apart;
// "@ACCEPT@" becomes the accept value of the client's key. After the last
// piece the server ends its side (FIN, for TLS after close_notify), reads
// until the client's end and closes.
//
// Checks, beyond the sanitizers:
// - the run ends within HANG_BOUND_SECONDS, reported as a hang while it
//   lasts (a busy loop deaf to signals is found so): every session has an
//   end the client sees, so no -t is given;
// - the status is one wsclient documents, and the one the server's bytes
//   call for where they leave no doubt (read by expect() below, independently
//   of the client's code): a complete response head whose status line is
//   not 101 or whose accept, upgrade or connection header is missing or
//   wrong is "handshake rejected" (3); after a valid response, well-formed
//   frames and a close frame with 1000 are a clean close (0), the end of the
//   connection without a close frame is status 4, a message longer than -m
//   is status 5 (with standard input ending at once the client may have
//   closed first: 0 as well);
// - the messages printed are those the frames carry, in order (all of them
//   while standard input stays open, a prefix otherwise);
// - what the client sent, as the server read it: masked frames, no data
//   frame and no second close frame after its close frame (a pong may
//   follow it, RFC 6455 section 5.5.2), every close frame with a status an
//   endpoint may send and a UTF-8 reason, pongs empty (the default) or
//   echoing one of the server's pings (strict).
// Strict, the reading knows what RFC 6455 refuses (reserved bits and
// opcodes, a masked frame, a control frame fragmented or over 125 bytes,
// the fragmentation rules, text that is no UTF-8 as far as it came, a close
// payload of 1 byte, an invalid status or reason) and a response choosing an
// extension or subprotocol: a refused frame ends with status 4, answered by
// a close frame with 1002 or 1007 (1009 for a message longer than -m); a
// server's valid close is answered with its status (1000 for none).
#include "fuzz/wsclient_loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/run_deadline.h"

// wsclient's main (net/wsclient.cpp, renamed by the build).
int wsclient_main(int argc, char** argv);

namespace {

constexpr double HANG_BOUND_SECONDS = 8.0;
constexpr uint32_t RECEIVE_SIZES[] = {8, 126, 1000, 65536};
// The client gathers the response head in a buffer of this size (the
// larger one strict); a longer head is refused.
constexpr size_t RESPONSE_BUFFER_SIZE = 1024;
constexpr size_t STRICT_RESPONSE_BUFFER_SIZE = 16384;
const char PIECE_SEPARATOR[] = "@@@@";
const char ACCEPT_PLACEHOLDER[] = "@ACCEPT@";
const char WEBSOCKET_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// wsclient's exit statuses (its usage text), as bits of a set.
constexpr unsigned CLOSED_CLEANLY = 1u << 0;
constexpr unsigned NOT_CONNECTED = 1u << 2;  // connect or certificate failure
constexpr unsigned HANDSHAKE_REJECTED = 1u << 3;
constexpr unsigned CONNECTION_LOST = 1u << 4;  // protocol error or connection lost
constexpr unsigned TOO_LONG = 1u << 5;

// What wsclient ran on, what it printed and what the server did.
std::string* judged = nullptr;

[[noreturn]] void check_failed(const char* condition, int line) {
  fprintf(stderr, "wsclient_loopback.cpp:%d: check failed: %s\n", line, condition);
  if (judged) fprintf(stderr, "%s\n", judged->c_str());
  __builtin_trap();
}
#define check(condition) ((condition) ? (void)0 : check_failed(#condition, __LINE__))

struct setup {
  uint32_t receive_size = 65536;
  bool input_ends = false;
  bool wait_replies = false;
  int stop_signal = 0;
  bool server_waits = false;
  bool skip_close_notify = false;
  bool input_is_null = false;
  bool strict = false;
  unsigned lines = 0;
  unsigned signal_after = 0;  // pieces written before the signal
  std::vector<std::string> pieces;
};

setup read_setup(const uint8_t* data, size_t size) {
  setup s;
  const uint8_t flags = size > 0 ? data[0] : 0;
  const uint8_t more = size > 1 ? data[1] : 0;
  s.receive_size = RECEIVE_SIZES[flags & 3];
  s.input_is_null = flags & 64;
  s.input_ends = (flags & 4) || s.input_is_null;
  s.wait_replies = flags & 8;
  const unsigned signal_kind = flags >> 4 & 3;
  s.stop_signal = signal_kind == 1 ? SIGINT : signal_kind == 2 ? SIGTERM : 0;
  s.skip_close_notify = flags & 128;
  s.lines = s.input_is_null ? 0 : more & 3;
  s.signal_after = more >> 2 & 7;
  s.server_waits = more & 32;
  s.strict = more & 64;
  const std::string bytes(reinterpret_cast<const char*>(data) + (size > 2 ? 2 : size), size > 2 ? size - 2 : 0);
  for (size_t from = 0;;) {
    const size_t at = bytes.find(PIECE_SEPARATOR, from);
    s.pieces.push_back(bytes.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + strlen(PIECE_SEPARATOR);
  }
  return s;
}

std::string base64(const unsigned char* data, size_t length) {
  std::string text(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), data, static_cast<int>(length));
  text.resize(static_cast<size_t>(n));
  return text;
}

// The accept value RFC 6455 section 4.2.2 derives from the key.
std::string accept_for(const std::string& key) {
  const std::string source = key + WEBSOCKET_GUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(source.data()), source.size(), digest);
  return base64(digest, sizeof digest);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_token(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

bool is_utf8(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    const size_t n = c < 0x80 ? 1 : c >= 0xc2 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xf0 && c < 0xf5 ? 4 : 0;
    if (n == 0 || static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    if ((c == 0xe0 && p[1] < 0xa0) || (c == 0xed && p[1] > 0x9f) || (c == 0xf0 && p[1] < 0x90) ||
        (c == 0xf4 && p[1] > 0x8f))
      return false;
    p += n;
  }
  return true;
}

// What the server's bytes call for.
struct expectation {
  unsigned statuses = CLOSED_CLEANLY | HANDSHAKE_REJECTED | CONNECTION_LOST | TOO_LONG;
  std::string messages;      // as wsclient prints them, up to where the reading stopped
  bool is_all_read = false;  // the client reads every message before its end (else a prefix)
  bool is_doubtful = false;  // after the messages came bytes read here as no sure thing
  bool has_head = false;     // the bytes hold a whole response head the client can take
  // Strict, after a valid response: the status of the client's close frame
  // (0 when not known) and the pings it may answer.
  unsigned answer = 0;
  std::vector<std::string> pings;
};

enum class head_verdict { accepted, refused, doubtful };

// The status line is the first line (RFC 7230 section 3.1.2): a code of
// digits other than 101 is a refusal, blanks or a sign before the code
// leave it in doubt, and so do what may follow 101 and leading zeros.
head_verdict judge_status_line(const std::string& first_line) {
  if (first_line.compare(0, 9, "HTTP/1.1 ") != 0) return head_verdict::refused;
  const size_t digits = first_line.find_first_not_of("0123456789", 9);
  if (digits == 9) return head_verdict::doubtful;
  const std::string code = first_line.substr(9, digits == std::string::npos ? std::string::npos : digits - 9);
  if (code == "101") return head_verdict::accepted;
  // The client reads the code as atoi does: "0101" is 101 to it, though no
  // three-digit code; a run too long for an int is no sure thing either.
  if (code.size() > 9) return head_verdict::doubtful;
  return atoi(code.c_str()) == 101 ? head_verdict::doubtful : head_verdict::refused;
}

// A response head that any client must refuse or take. Header lines as
// "Name: value" (one blank) are read; anything else leaves it in doubt.
head_verdict judge_head(const std::string& head, const std::string& accept, bool strict) {
  const std::string first_line = head.substr(0, head.find('\n'));
  const head_verdict status = judge_status_line(first_line);
  if (status != head_verdict::accepted) return status;
  // Lines end with CR LF; a bare CR or LF, or a NUL, may be read either way.
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\0' || (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) ||
        (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')))
      return head_verdict::doubtful;
  }
  const size_t line_end = head.find("\r\n");
  bool is_sure = first_line.size() > 12 && first_line[12] == ' ';
  unsigned accepts = 0, upgrades = 0, connections = 0;
  bool accept_right = false, upgrade_right = false, connection_right = false;
  bool accept_plain = true, upgrade_plain = true, connection_plain = true;
  bool chooses = false;  // strict: an extension or subprotocol the client did not offer
  for (size_t at = line_end + 2; at + 2 < head.size();) {
    const size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || !is_token(line.substr(0, colon))) {
      is_sure = false;
      continue;
    }
    const std::string name = lower(line.substr(0, colon));
    const bool is_plain = line.size() > colon + 2 && line[colon + 1] == ' ' && line[colon + 2] != ' ' &&
                          line[colon + 2] != '\t' && line.back() != ' ' && line.back() != '\t';
    const std::string value = is_plain ? line.substr(colon + 2) : std::string();
    if (name == "sec-websocket-accept") {
      ++accepts;
      accept_plain = accept_plain && is_plain;
      accept_right = value == accept;
    } else if (name == "upgrade") {
      ++upgrades;
      upgrade_plain = upgrade_plain && is_plain;
      upgrade_right = lower(value) == "websocket";
    } else if (name == "connection") {
      ++connections;
      connection_plain = connection_plain && is_plain;
      for (size_t from = 0; from <= value.size();) {
        size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        std::string token = value.substr(from, comma - from);
        token.erase(0, token.find_first_not_of(" \t"));
        token.erase(token.find_last_not_of(" \t") + 1);
        if (lower(token) == "upgrade") connection_right = true;
        from = comma + 1;
      }
    } else if (name.compare(0, 14, "sec-websocket-") == 0) {
      is_sure = false;  // an extension or protocol the client did not ask for
      if (strict && (name == "sec-websocket-extensions" || name == "sec-websocket-protocol") &&
          line.find_first_not_of(" \t", colon + 1) != std::string::npos)
        chooses = true;
    }
  }
  if (accepts == 0 || upgrades == 0 || connections == 0 || chooses) return head_verdict::refused;
  if (accepts == 1 && accept_plain && !accept_right) return head_verdict::refused;
  if (upgrades == 1 && upgrade_plain && !upgrade_right) return head_verdict::refused;
  if (connection_plain && !connection_right) return head_verdict::refused;
  if (is_sure && accepts == 1 && accept_plain && upgrades == 1 && upgrade_plain && connection_plain &&
      connection_right)
    return head_verdict::accepted;
  return head_verdict::doubtful;
}

void print_message(std::string* out, const std::string& payload, bool is_text) {
  if (is_text) {
    *out += payload;
  } else {
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : payload) {
      *out += digits[c >> 4];
      *out += digits[c & 15];
    }
  }
  *out += '\n';
}

// How the frames after a valid response end.
enum class frames_end { clean_close, other_close, end_of_bytes, too_long, doubtful };

// Reads server frames (RFC 6455 section 5) as a client must take them;
// anything a careful client might refuse or take either way is doubtful.
frames_end read_frames(const std::string& bytes, size_t at, uint32_t receive_size, std::string* messages) {
  std::string message;
  bool is_fragmented = false, is_text = false;
  for (;;) {
    if (bytes.size() - at < 2) return frames_end::end_of_bytes;
    const uint8_t b0 = static_cast<uint8_t>(bytes[at]), b1 = static_cast<uint8_t>(bytes[at + 1]);
    const bool fin = b0 & 0x80;
    const unsigned opcode = b0 & 0x0f;
    if ((b0 & 0x70) || (b1 & 0x80)) return frames_end::doubtful;  // reserved bits, a masked frame
    if (opcode > 2 && opcode < 8) return frames_end::doubtful;
    if (opcode > 10) return frames_end::doubtful;
    uint64_t length = b1 & 0x7f;
    size_t header = 2;
    if (length == 126 || length == 127) {
      const size_t extra = length == 126 ? 2 : 8;
      if (bytes.size() - at < 2 + extra) return frames_end::end_of_bytes;
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<uint8_t>(bytes[at + 2 + i]);
      // The shortest form only (section 5.2), and the top bit clear.
      if (extra == 2 && length < 126) return frames_end::doubtful;
      if (extra == 8 && (length < 65536 || length >> 63)) return frames_end::doubtful;
      header += extra;
    }
    const bool is_control = opcode >= 8;
    if (is_control && (!fin || length > 125)) return frames_end::doubtful;
    if (!is_control) {
      if ((opcode == 0) != is_fragmented) return frames_end::doubtful;
      if (message.size() + length > receive_size) return frames_end::too_long;
    }
    if (bytes.size() - at - header < length) return frames_end::end_of_bytes;
    const std::string payload = bytes.substr(at + header, static_cast<size_t>(length));
    at += header + static_cast<size_t>(length);
    if (opcode == 8) {
      if (length == 1) return frames_end::doubtful;
      // No status, 1000 and 1001 end a session normally (section 7.4.1).
      if (length == 0) return frames_end::clean_close;
      const unsigned code = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
      if (!is_utf8(payload.substr(2))) return frames_end::doubtful;
      return code == 1000 || code == 1001 ? frames_end::clean_close : frames_end::other_close;
    }
    if (is_control) continue;  // a ping is answered, a pong taken
    if (opcode != 0) is_text = opcode == 1;
    message += payload;
    is_fragmented = !fin;
    if (!fin) continue;
    if (is_text && !is_utf8(message)) return frames_end::doubtful;
    print_message(messages, message, is_text);
    message.clear();
  }
}

// Whether text may still become UTF-8: valid but for an unfinished last
// character (none when the message is final).
bool is_utf8_so_far(const std::string& text, bool is_final) {
  if (is_final) return is_utf8(text);
  size_t keep = text.size();
  // An unfinished character is at most 3 bytes: a lead byte and continuations.
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xc0) == 0x80) continue;
    const size_t n = c >= 0xc2 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xf0 && c < 0xf5 ? 4 : 1;
    if (n > back) {
      keep = text.size() - back;
      // The bytes so far must be able to start a valid character: complete
      // it with the smallest continuations that keep it valid.
      std::string completed = text.substr(keep);
      if (completed.size() == 1) completed += static_cast<char>(c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80);
      while (completed.size() < n) completed += static_cast<char>(0x80);
      if (!is_utf8(completed)) return false;
    }
    break;
  }
  return is_utf8(text.substr(0, keep));
}

// What the strict client does with the frames after a valid response.
struct strict_frames {
  frames_end end = frames_end::end_of_bytes;  // clean_close, other_close, end_of_bytes, too_long, doubtful
  bool is_refused = false;    // a frame RFC 6455 refuses (end is other_close)
  unsigned answer = 0;        // the status the client's close frame must carry, 0 when not known
  std::vector<std::string> pings;
};

// Reads server frames as RFC 6455 asks the strict client to take them.
strict_frames read_frames_strict(const std::string& bytes, size_t at, uint32_t receive_size, std::string* messages) {
  strict_frames out;
  const auto refuse = [&out](unsigned status) {
    out.end = frames_end::other_close;
    out.is_refused = true;
    out.answer = status;
    return out;
  };
  std::string message;
  bool is_fragmented = false, is_text = false;
  for (;;) {
    if (bytes.size() - at < 2) return out;
    const uint8_t b0 = static_cast<uint8_t>(bytes[at]), b1 = static_cast<uint8_t>(bytes[at + 1]);
    const bool fin = b0 & 0x80;
    const unsigned opcode = b0 & 0x0f;
    if (b0 & 0x70) return refuse(1002);
    if ((opcode > 2 && opcode < 8) || opcode > 10) return refuse(1002);
    const bool is_control = opcode >= 8;
    if (is_control && (!fin || (b1 & 0x7f) > 125)) return refuse(1002);
    // A masked frame, or one that breaks the fragmentation rules, may be
    // refused at its header or once its payload came: with a payload too
    // long or not all there the close status is not known.
    const bool is_misplaced = (b1 & 0x80) || (!is_control && (opcode == 0) != is_fragmented);
    uint64_t length = b1 & 0x7f;
    size_t header = 2;
    if (length == 126 || length == 127) {
      const size_t extra = length == 126 ? 2 : 8;
      if (bytes.size() - at < 2 + extra) return out;
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<uint8_t>(bytes[at + 2 + i]);
      if (extra == 2 && length < 126) return out.end = frames_end::doubtful, out;
      if (extra == 8 && (length < 65536 || length >> 63)) return out.end = frames_end::doubtful, out;
      header += extra;
    }
    const bool is_whole = bytes.size() - at - header >= length;
    if (is_misplaced) {
      if (is_whole && (is_control || message.size() + length <= receive_size)) return refuse(1002);
      out = refuse(0);
      out.end = frames_end::doubtful;
      return out;
    }
    if (!is_control && message.size() + length > receive_size) {
      out.end = frames_end::too_long;
      out.answer = 1009;
      return out;
    }
    const std::string payload = bytes.substr(at + header, static_cast<size_t>(length));
    if (!is_control) {
      if (opcode != 0) is_text = opcode == 1;
      // Text is judged as it comes, before its frame is whole.
      if (is_text && !is_utf8_so_far(message + payload, is_whole && fin)) return refuse(1007);
    }
    if (!is_whole) return out;
    at += header + static_cast<size_t>(length);
    if (opcode == 8) {
      if (length == 1) return refuse(1002);
      if (length == 0) {
        out.end = frames_end::clean_close;
        out.answer = 1000;
        return out;
      }
      const unsigned code = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
      const bool is_valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                            (code >= 3000 && code <= 4999);
      if (!is_valid) return refuse(1002);
      if (!is_utf8(payload.substr(2))) return refuse(1007);
      out.end = code == 1000 || code == 1001 ? frames_end::clean_close : frames_end::other_close;
      out.answer = code;
      return out;
    }
    if (opcode == 9) out.pings.push_back(payload);
    if (is_control) continue;
    message += payload;
    is_fragmented = !fin;
    if (!fin) continue;
    print_message(messages, message, is_text);
    message.clear();
  }
}

expectation expect(const std::string& bytes, const std::string& accept, const setup& s) {
  expectation e;
  const size_t buffer_size = s.strict ? STRICT_RESPONSE_BUFFER_SIZE : RESPONSE_BUFFER_SIZE;
  const size_t blank = bytes.find("\r\n\r\n");
  if (blank != std::string::npos && blank + 4 > buffer_size) {
    // A head the client cannot hold is refused.
    e.statuses = HANDSHAKE_REJECTED;
    return e;
  }
  if (blank == std::string::npos) {
    // No head ends: refused (once the buffer is full, or a status line
    // other than 101 is complete), or a connection that never became one.
    e.statuses = HANDSHAKE_REJECTED | (bytes.size() >= buffer_size ? 0u : NOT_CONNECTED);
    return e;
  }
  e.has_head = true;
  switch (judge_head(bytes.substr(0, blank + 4), accept, s.strict)) {
    case head_verdict::refused:
      e.statuses = HANDSHAKE_REJECTED;
      return e;
    case head_verdict::doubtful:
      e.is_doubtful = true;
      return e;
    case head_verdict::accepted:
      break;
  }
  // Standard input that stays open leaves the end to the server, so the
  // client reads everything; otherwise it may close first.
  const bool may_close_first = s.input_ends;
  e.is_all_read = !may_close_first;
  frames_end end;
  bool is_refused = false;
  if (s.strict) {
    const strict_frames f = read_frames_strict(bytes, blank + 4, s.receive_size, &e.messages);
    e.answer = f.answer;
    e.pings = f.pings;
    end = f.end;
    is_refused = f.is_refused;
  } else {
    end = read_frames(bytes, blank + 4, s.receive_size, &e.messages);
  }
  switch (end) {
    case frames_end::clean_close:
      e.statuses = CLOSED_CLEANLY;
      break;
    case frames_end::other_close:
      // Strict: a refusal, or a valid close status that is no clean end.
      e.statuses = s.strict ? CONNECTION_LOST : CLOSED_CLEANLY | CONNECTION_LOST;
      break;
    case frames_end::end_of_bytes:
      e.statuses = CONNECTION_LOST | (may_close_first ? CLOSED_CLEANLY : 0u);
      break;
    case frames_end::too_long:
      e.statuses = TOO_LONG | (may_close_first ? CLOSED_CLEANLY : 0u);
      break;
    case frames_end::doubtful:
      e.statuses = is_refused ? CONNECTION_LOST | TOO_LONG : CLOSED_CLEANLY | CONNECTION_LOST | TOO_LONG;
      e.is_doubtful = true;
      break;
  }
  return e;
}

// A CA and a server certificate it signed for 127.0.0.1, made once per
// process; the CA goes to a file for -c.
struct certificates {
  EVP_PKEY* key = nullptr;
  X509* server = nullptr;
  std::string ca_path;
};

X509* make_certificate(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* name, bool is_ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), is_ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365 * 10);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  const char* const extensions[][2] = {{"basicConstraints", is_ca ? "critical,CA:TRUE" : "CA:FALSE"},
                                       {"keyUsage", is_ca ? "critical,keyCertSign" : "digitalSignature"},
                                       {"subjectAltName", is_ca ? nullptr : "IP:127.0.0.1"}};
  for (const auto& extension : extensions) {
    if (!extension[1]) continue;
    X509_EXTENSION* made = X509V3_EXT_conf(nullptr, &context, extension[0], extension[1]);
    X509_add_ext(cert, made, -1);
    X509_EXTENSION_free(made);
  }
  X509_sign(cert, signer, EVP_sha256());
  return cert;
}

const certificates& test_certificates(const std::string& folder) {
  static certificates made;
  if (made.server) return made;
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  made.key = EVP_EC_gen("P-256");
  X509* ca = make_certificate(ca_key, ca_key, nullptr, "wsclient fuzz CA", true);
  made.server = make_certificate(made.key, ca_key, ca, "127.0.0.1", false);
  made.ca_path = folder + "/ca.pem";
  FILE* file = fopen(made.ca_path.c_str(), "w");
  check(file != nullptr);
  PEM_write_X509(file, ca);
  fclose(file);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return made;
}

// The process-wide pieces: a folder, the listening socket, the TLS server
// context.
struct fixture {
  std::string folder;
  int listener = -1;
  uint16_t port = 0;
  SSL_CTX* tls = nullptr;
};

fixture& the_fixture() {
  static fixture* made = nullptr;
  if (made) return *made;
  made = new fixture;
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : P_tmpdir) + "/wsclient_fuzz.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  check(mkdtemp(name.data()) != nullptr);
  made->folder = name.data();
  static std::string ca_file;
  ca_file = made->folder + "/ca.pem";
  atexit([] {
    unlink(ca_file.c_str());
    rmdir(ca_file.substr(0, ca_file.rfind('/')).c_str());
  });
  made->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(bind(made->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  check(listen(made->listener, 8) == 0);
  socklen_t length = sizeof address;
  getsockname(made->listener, reinterpret_cast<sockaddr*>(&address), &length);
  made->port = ntohs(address.sin_port);
  return *made;
}

SSL_CTX* server_context(const fixture& f) {
  static SSL_CTX* ctx = nullptr;
  if (ctx) return ctx;
  const certificates& certs = test_certificates(f.folder);
  ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, certs.server);
  SSL_CTX_use_PrivateKey(ctx, certs.key);
  return ctx;
}

// One connection of the replaying server, on its own thread.
struct server {
  const setup& settings;
  bool use_tls;
  pthread_t client_thread;
  int stop = eventfd(0, EFD_CLOEXEC);
  std::atomic<int> connection{-1};
  std::string sent;    // the bytes written, the placeholder replaced
  std::string accept;  // for the client's key
  std::string from_client;  // the client's frames after its request, as read
  std::string log;     // what the server did, for a finding's report
  std::thread thread;

  server(const setup& settings, bool use_tls) : settings(settings), use_tls(use_tls), client_thread(pthread_self()) {
    thread = std::thread([this] { serve(); });
  }

  // After the client's end: whatever the server still waits for ends.
  void finish() {
    const uint64_t one = 1;
    (void)!write(stop, &one, sizeof one);
    const int fd = connection.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    thread.join();
    close(stop);
  }

  // What the client sent before its end is read even once the end came, so
  // that the checks see all of it.
  bool wait_readable(int fd) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    return poll(watched, 2, -1) > 0 && (watched[0].revents || !(watched[1].revents & POLLIN));
  }

  void signal_client() {
    if (!settings.stop_signal) return;
    log += "signal; ";
    pthread_kill(client_thread, settings.stop_signal);
  }

  void serve() {
    const fixture& f = the_fixture();
    if (!wait_readable(f.listener)) return;
    const int fd = accept4(f.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    connection = fd;
    SSL* ssl = nullptr;
    if (use_tls) {
      ssl = SSL_new(server_context(f));
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        log += "TLS handshake failed; ";
        SSL_free(ssl);
        close(fd);
        return;
      }
    }
    const std::string request = read_request(fd, ssl);
    const size_t request_end = request.find("\r\n\r\n");
    if (request_end != std::string::npos) from_client = request.substr(request_end + 4);
    const size_t key_at = request.find("Sec-WebSocket-Key: ");
    if (key_at != std::string::npos) {
      const size_t from = key_at + strlen("Sec-WebSocket-Key: ");
      accept = accept_for(request.substr(from, request.find("\r\n", from) - from));
    }
    bool is_open = true;
    for (size_t i = 0; i < settings.pieces.size() && is_open; ++i) {
      if (settings.signal_after == i) signal_client();
      if (i > 0) {
        const timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
      std::string piece = settings.pieces[i];
      for (size_t at; (at = piece.find(ACCEPT_PLACEHOLDER)) != std::string::npos;) {
        piece.replace(at, strlen(ACCEPT_PLACEHOLDER), accept);
      }
      is_open = write_all(fd, ssl, piece);
      if (is_open) sent += piece;
    }
    if (settings.signal_after >= settings.pieces.size()) signal_client();
    // A session whose response has no end, or whose client may wait for the
    // server, is ended by the server; the others, when it waits, by the
    // client's close frame.
    const size_t blank = sent.find("\r\n\r\n");
    bool waits = settings.server_waits && settings.input_ends && !settings.wait_replies &&
                 blank != std::string::npos &&
                 blank + 4 <= (settings.strict ? STRICT_RESPONSE_BUFFER_SIZE : RESPONSE_BUFFER_SIZE);
    if (!waits && is_open) end_side(fd, ssl);
    // Until the client's end; closing with its bytes unread would reset the
    // connection.
    char block[4096];
    while ((ssl && SSL_pending(ssl) > 0) || wait_readable(fd)) {
      const int n = ssl ? SSL_read(ssl, block, sizeof block) : static_cast<int>(read(fd, block, sizeof block));
      if (n <= 0) break;
      from_client.append(block, static_cast<size_t>(n));
      if (waits && holds_close_frame(from_client)) {
        waits = false;
        if (is_open) end_side(fd, ssl);
      }
    }
    log += "client ended; ";
    connection = -1;
    if (ssl) SSL_free(ssl);
    close(fd);
  }

  void end_side(int fd, SSL* ssl) {
    log += "server ended its side; ";
    if (ssl && !settings.skip_close_notify) SSL_shutdown(ssl);
    shutdown(fd, SHUT_WR);
  }

  // Whether the client's frames (masked, section 5.3) hold a close frame.
  static bool holds_close_frame(const std::string& stream) {
    for (size_t at = 0; stream.size() - at >= 2;) {
      const uint8_t b0 = static_cast<uint8_t>(stream[at]), b1 = static_cast<uint8_t>(stream[at + 1]);
      if ((b0 & 0x0f) == 8) return true;
      uint64_t length = b1 & 0x7f;
      size_t header = 2 + (b1 & 0x80 ? 4 : 0);
      if (length >= 126) {
        const size_t extra = length == 126 ? 2 : 8;
        if (stream.size() - at < 2 + extra) return false;
        length = 0;
        for (size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<uint8_t>(stream[at + 2 + i]);
        header += extra;
      }
      if (stream.size() - at < header + length) return false;
      at += header + static_cast<size_t>(length);
    }
    return false;
  }

  std::string read_request(int fd, SSL* ssl) {
    std::string request;
    char block[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      if (!ssl && !wait_readable(fd)) break;
      const int n = ssl ? SSL_read(ssl, block, sizeof block) : static_cast<int>(read(fd, block, sizeof block));
      if (n <= 0) break;
      request.append(block, static_cast<size_t>(n));
    }
    return request;
  }

  bool write_all(int fd, SSL* ssl, const std::string& bytes) {
    if (bytes.empty()) return true;
    if (ssl) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
};

std::set<int> open_descriptors() {
  std::set<int> found;
  DIR* folder = opendir("/proc/self/fd");
  check(folder != nullptr);
  const int own = dirfd(folder);
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd != own) found.insert(fd);
  }
  closedir(folder);
  return found;
}

// wsclient's standard error while it runs, so that an abort (an ASSERT)
// can still show it; the stream updates the two when it is flushed.
char* run_errors = nullptr;
size_t run_errors_length = 0;
struct sigaction abort_before;

void on_abort(int) {
  static const char HEAD[] = "wsclient_loopback: wsclient aborted; its standard error:\n";
  (void)!write(STDERR_FILENO, HEAD, sizeof HEAD - 1);
  if (run_errors) (void)!write(STDERR_FILENO, run_errors, run_errors_length);
  if (judged) (void)!write(STDERR_FILENO, judged->data(), judged->size());
  sigaction(SIGABRT, &abort_before, nullptr);
  raise(SIGABRT);
}

struct run_outcome {
  int status = -1;
  std::string output;
  std::string errors;
};

run_outcome run_wsclient(const setup& s, bool use_tls, server** started) {
  const fixture& f = the_fixture();
  // The oracle reads the server's bytes as the client takes them in the
  // setting chosen.
  std::vector<std::string> words = {"wsclient", "-m", std::to_string(s.receive_size)};
  if (!s.strict) words.insert(words.begin() + 1, "-no-strict");
  if (s.wait_replies) words.push_back("-w");
  if (use_tls) {
    server_context(f);
    words.insert(words.end(), {"-c", test_certificates(f.folder).ca_path});
  }
  words.push_back(std::string(use_tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(f.port) + "/");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  int input[2] = {-1, -1};
  if (s.input_is_null) {
    input[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    check(input[0] >= 0);
  } else {
    check(pipe2(input, O_CLOEXEC) == 0);
    std::string lines;
    for (unsigned i = 0; i < s.lines; ++i) lines += "line " + std::to_string(i) + "\n";
    check(write(input[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()));
  }
  if (s.input_ends && input[1] >= 0) {
    close(input[1]);
    input[1] = -1;
  }
  const int saved_input = dup(STDIN_FILENO);
  dup2(input[0], STDIN_FILENO);
  close(input[0]);

  sigset_t saved_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask);
  char* captured = nullptr;
  size_t captured_length = 0;
  FILE* saved_stdout = stdout;
  FILE* saved_stderr = stderr;
  FILE* capture = open_memstream(&captured, &captured_length);
  FILE* diagnostics = open_memstream(&run_errors, &run_errors_length);
  struct sigaction on_abort_action = {};
  on_abort_action.sa_handler = on_abort;
  sigaction(SIGABRT, &on_abort_action, &abort_before);
  const std::set<int> before = open_descriptors();

  *started = new server(s, use_tls);
  stdout = capture;
  stderr = diagnostics;
  optind = 0;  // getopt starts afresh
  run_outcome outcome;
  outcome.status = wsclient_main(static_cast<int>(argv.size()) - 1, argv.data());
  stdout = saved_stdout;
  stderr = saved_stderr;
  sigaction(SIGABRT, &abort_before, nullptr);
  (*started)->finish();

  // A signal that came after the end is still pending: take it while it is
  // blocked, then put the mask back.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  const timespec now = {0, 0};
  while (sigtimedwait(&stops, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  for (int fd : open_descriptors()) {
    if (!before.count(fd)) close(fd);
  }
  dup2(saved_input, STDIN_FILENO);
  close(saved_input);
  if (input[1] >= 0) close(input[1]);
  fclose(capture);
  fclose(diagnostics);
  outcome.output.assign(captured, captured_length);
  outcome.errors.assign(run_errors, run_errors_length);
  free(captured);
  free(run_errors);
  run_errors = nullptr;
  return outcome;
}

// What the client sent after its request (section 5.2, masked as 5.3 asks).
void check_client_frames(const std::string& stream, const setup& s, const expectation& e) {
  bool has_closed = false;
  for (size_t at = 0; stream.size() - at >= 2;) {
    const uint8_t b0 = static_cast<uint8_t>(stream[at]), b1 = static_cast<uint8_t>(stream[at + 1]);
    const unsigned opcode = b0 & 0x0f;
    check(b1 & 0x80);
    check((b0 & 0x70) == 0);
    check(opcode <= 2 || (opcode >= 8 && opcode <= 10));
    uint64_t length = b1 & 0x7f;
    size_t header = 2;
    if (length >= 126) {
      const size_t extra = length == 126 ? 2 : 8;
      if (stream.size() - at < 2 + extra) return;
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<uint8_t>(stream[at + 2 + i]);
      header += extra;
    }
    header += 4;
    if (stream.size() - at < header || stream.size() - at - header < length) return;  // cut by the client's end
    std::string payload = stream.substr(at + header, static_cast<size_t>(length));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ stream[at + header - 4 + i % 4]);
    at += header + static_cast<size_t>(length);
    // After its close frame the client sends no data and no second close;
    // a pong may still answer a ping (section 5.5.2).
    check(!has_closed || opcode == 9 || opcode == 10);
    if (opcode >= 8) check((b0 & 0x80) && length <= 125);
    if (opcode == 8) {
      check(length != 1);
      if (length >= 2) {
        const unsigned code = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
        check((code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999));
        check(is_utf8(payload.substr(2)));
        // Strict: a refusal, or the server's close, says which status answers
        // it; with standard input ending at once the client may have closed
        // first, with 1000.
        if (s.strict && !s.stop_signal && e.answer != 0 && !has_closed)
          check(code == e.answer || (s.input_ends && code == 1000));
      }
      has_closed = true;
    }
    if (opcode == 10 && !e.is_doubtful) {
      if (!s.strict) {
        check(payload.empty());
      } else {
        bool is_echo = false;
        for (const std::string& ping : e.pings) is_echo = is_echo || ping == payload;
        check(is_echo);
      }
    }
  }
  // The client answers what it refuses, and the server's close.
  if (s.strict && !s.stop_signal && e.answer != 0 && !s.input_ends) check(has_closed);
}

std::string shown(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes.substr(0, 600)) {
    if (c >= ' ' && c < 0x7f && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02x", c);
      text += escape;
    }
  }
  return bytes.size() > 600 ? text + "..." : text;
}

}  // namespace

extern "C" {

[[noreturn]] void __real__Exit(int status);

// trace_exit ends the process: wsclient has no such status to give.
[[noreturn]] void __wrap__Exit(int status) {
  // Straight to the descriptor: during the run stderr is captured.
  dprintf(STDERR_FILENO, "wsclient_loopback: wsclient ended the process with status %d (trace_exit)\n%s\n", status,
          judged ? judged->c_str() : "");
  abort();
}

}  // extern "C"

void wsclient_loopback_run(const uint8_t* data, size_t size, bool use_tls) {
  signal(SIGPIPE, SIG_IGN);
  const setup s = read_setup(data, size);
  server* peer = nullptr;
  static std::string report;
  report = "-m " + std::to_string(s.receive_size) + (s.input_ends ? ", input ends" : ", input open") +
           (s.wait_replies ? ", -w" : "") + ", " + std::to_string(s.lines) + " lines" +
           (s.stop_signal ? ", signal " + std::to_string(s.stop_signal) + " after piece " +
                                std::to_string(s.signal_after)
                          : std::string()) +
           (s.server_waits ? ", server waits" : "") + (s.strict ? ", strict" : ", -no-strict") + (s.input_is_null ? ", input /dev/null" : "") + "\n";
  judged = &report;
  run_deadline_start(HANG_BOUND_SECONDS, use_tls ? "wsclient over TLS" : "wsclient");
  const run_outcome outcome = run_wsclient(s, use_tls, &peer);
  run_deadline_end();
  const expectation e = expect(peer->sent, peer->accept, s);
  report += "server sent: " + shown(peer->sent) + "\nclient sent: " + shown(peer->from_client) + "\nserver: " + peer->log + "\nstatus " +
            std::to_string(outcome.status) + "\nstandard output: " + shown(outcome.output) +
            "\nstandard error: " + outcome.errors + "expected output: " + shown(e.messages) + "\n";
  const std::string from_client = peer->from_client;
  delete peer;
  // For a look at what the runs do: the report of every run.
  if (getenv("WSCLIENT_FUZZ_SHOW")) fputs(report.c_str(), stderr);

  check(outcome.status >= 0 && outcome.status <= 5);
  check(outcome.status != 1);
  check_client_frames(from_client, s, e);
  if (s.stop_signal) return;
  check(e.statuses & 1u << outcome.status);
  if (outcome.status == 2 || outcome.status == 3 || !e.has_head) return;
  if (e.is_all_read && !e.is_doubtful) {
    check(outcome.output == e.messages);
  } else if (e.is_all_read) {
    check(outcome.output.compare(0, e.messages.size(), e.messages) == 0);
  } else if (!e.is_doubtful) {
    check(e.messages.compare(0, outcome.output.size(), outcome.output) == 0);
  }
}
