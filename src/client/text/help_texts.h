// The program's own long texts and the texts made from the build's settings
// (help, version line, the API key prompt, the upgrade address, the server
// prompt), which the translation table translates as they stand.
#pragma once

#include <string>

namespace kestil::client {

const std::string& helpText();
const std::string& helpTextEnglish();
std::string versionLine();
std::string apiKeyMessage();
std::string upgradeURL();
std::string serverErrorMessage();

}  // namespace kestil::client
