// Every refusal code the reference service sends has an English sentence:
// the codes are read from the service's own sources, so a new one cannot be
// added there without its row here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "client/text/server_texts.h"

using namespace kestil;

TEST(ServerCodes, EveryCodeTheReferenceServiceSendsIsKnown) {
  namespace fs = std::filesystem;
  const std::regex call(R"re(\b(?:refuse|refusal|invalid)\([^;]*?"([a-z][a-z0-9_]*)"\);)re");
  std::set<std::string> codes;
  for (const auto& entry : fs::directory_iterator(fs::path(KESTIL_SOURCE_DIR) / "devserver")) {
    if (entry.path().extension() != ".cpp") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) codes.insert((*it)[1]);
  }
  ASSERT_GT(codes.size(), 60u);
  for (const std::string& code : codes) EXPECT_TRUE(client::englishForCode(code)) << code;
}
