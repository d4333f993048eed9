// What the test hooks keep besides the records: the faults a test injects into
// matching requests, and the log of the requests each origin answered.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kestil::devserver {

using json = nlohmann::json;

struct Fault {
  int id = 0;
  std::string origin;  // "api", "storage" or "" for both
  std::string method;  // "" for any
  std::string path;    // glob; "*" matches any run of characters
  int nth = 0;         // fire on the n-th matching request only; 0: every one
  int times = 0;       // with nth 0: fire at most this often; 0: unlimited
  int seen = 0;
  int fired = 0;
  // What happens.
  int status = 0;
  std::string body;
  int delayMs = 0;
  int64_t closeAfterBytes = -1;
  std::string contentRange;
  std::string etag;
  std::string dropHeader;
  bool fullInsteadOfPartial = false;
  // Non-negative: that many request body bytes are read, then the connection
  // closes with no answer at all (0 on a GET: a peer that is not there).
  int64_t hangUpAfterBytes = -1;
  // Non-negative: the answer's body is cut to this many bytes and the shorter
  // length announced, a complete but truncated answer.
  int64_t shortBody = -1;
};

struct LoggedRequest {
  int64_t seq = 0;
  std::string origin;
  std::string method;
  std::string target;
  std::string path;
  json headers;
  int status = 0;
  std::string at;
};

}  // namespace kestil::devserver
