// The one object a front end drives: it holds the configuration, the HTTP
// client and the front end (front_end.h), and runs one command at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "client/core/config.h"
#include "client/core/config_store.h"
#include "client/core/front_end.h"
#include "client/core/task.h"

namespace kestil::client {

class EngineCore;

// The handle a front end holds. It owns one core (client/core/engine_core.h,
// internal to src/client), forwards every call below to it, and has no
// public copy and no public field to change, so nothing running can see its
// settings swapped under it. The operations' steps, the building blocks they
// are made of and the derived cores they run on are the core's.
class Engine {
 public:
  // The engine of one front end, saving to config.json in the
  // configuration's Dir. Events go nowhere and every question fails until a
  // front end is set.
  static Engine New(Config cfg);
  static Engine New(std::shared_ptr<ConfigStore> store);

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  // Wiring, done by the front end before it runs commands.
  void setFrontEnd(std::shared_ptr<FrontEnd> frontEnd);
  void setDownloadDir(std::string dir);
  const std::string& DownloadDir() const;

  // Reads of the configuration: a consistent copy, and the current values a
  // front end shows (the language, the server, the current server's profile,
  // the configuration's folder). Changes go through the settings below.
  Config config() const;
  std::string language() const;
  std::string server() const;
  Profile profile() const;
  std::string configDir() const;

  // Runs one line of user input; the error comes back in the user's language.
  base::Status Execute(const base::Context& ctx, std::string_view line);

  // Settings (settings.cpp). Each checks its value once and saves it; a save
  // that fails leaves the previous value in memory and in config.json and
  // returns the save's error. The same calls serve the interpreter, the
  // console's options and the window's settings functions.
  enum class Confirm { Say, Quietly };
  // "语言已保存：…" unless told to be quiet (the console's "--language", the
  // window, whose page shows the switch itself).
  base::Status SetLanguage(std::string_view text, Confirm confirm = Confirm::Say) const;
  // 1..16 connections for the current server; says the new number.
  base::Status SetParallel(std::string_view text) const;
  // 1..1440 minutes without progress after which a transfer stops retrying
  // by itself, for the current server; says the new limit.
  base::Status SetResumeMinutes(std::string_view text) const;
  // A speed limit saved for the current server's downloads, uploads or both:
  // a rate such as "8M", "512K" or "300000" (bytes a second; K, M and G are
  // powers of 1024), or "off"; says the new limit.
  enum class Direction { Down, Up, Both };
  base::Status SetSpeedLimit(Direction direction, std::string_view text) const;
  // One limit for this run's transfers both ways, over the saved ones (the
  // console's "--limit-rate").
  base::Status UseSpeedLimit(std::string_view text);
  // The current server's upload options; notifications need an e-mail sign-in.
  base::Status SetUploadOptions(const UploadOptions& options) const;
  // Switches to the server and saves; says which server is now in use.
  base::Status SetServer(std::string_view text) const;
  // Switches to the server for this run only; the next save of any command
  // writes it (the console's "--server").
  base::Status UseServer(std::string_view text) const;
  // Removes the profile of a server other than the current one.
  base::Status RemoveSavedServer(const std::string& server) const;
  // What the current server allows for uploads, and the account's usage, as
  // the server's JSON objects.
  base::Result<base::Json> UploadCapabilities(const base::Context& ctx) const;
  base::Result<base::Json> AccountUsage(const base::Context& ctx) const;

  // Every upload, publish and download enters here: the command is
  // remembered for "resume" and the transfer runs under a task record.
  base::Status transfer(const base::Context& ctx, std::string_view kind, std::string_view target,
                        std::string_view outputPath);
  // A transfer that failed for a passing reason waits before it resumes by
  // itself; this ends every such wait now (the network is back, the machine
  // woke up). Safe from any thread.
  void retryNow() const;

  // The transfers themselves.
  base::Result<std::string> Upload(const base::Context& ctx, std::string_view path);
  base::Status Publish(const base::Context& ctx, std::string_view folder);
  base::Status PublishSelection(const base::Context& ctx, const std::vector<std::string>& paths);
  base::Status Download(const base::Context& ctx, std::string_view link, std::string_view outputPath);
  base::Status Login(const base::Context& ctx, std::string_view email, std::string_view code);

  // The core this handle drives, for src/client and the tests' doors
  // (tests/support/engine_doors.h); outside them its type stays incomplete.
  EngineCore& core() const { return *core_; }

 private:
  Engine() = default;

  std::unique_ptr<EngineCore> core_;
};

}  // namespace kestil::client
