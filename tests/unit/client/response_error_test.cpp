// What a failed answer of the service reads as: the standard reason phrase of
// its status, never the bare number.
#include <gtest/gtest.h>

#include "base/error.h"
#include "client/core/api_requests.h"

using namespace kestil;
using namespace kestil::client;

TEST(ResponseError, EveryStandardStatusHasItsReasonPhrase) {
  struct Row {
    int status;
    const char* phrase;
  } rows[] = {
      {102, "Processing"},       {103, "Early Hints"},       {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},           {305, "Use Proxy"},
      {506, "Variant Also Negotiates"}, {510, "Not Extended"}, {404, "Not Found"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    EXPECT_EQ(reasonPhrase(r.status), r.phrase);
    // The message is never the bare status.
    EXPECT_EQ(responseError(r.status, "").message(), std::string(r.phrase) + "（HTTP " + std::to_string(r.status) + "）");
  }
  EXPECT_EQ(reasonPhrase(599), "");
}
