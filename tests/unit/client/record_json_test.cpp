// The file forms of the small records that list their fields once: the keys in
// their written order, empty optional texts left out, and the first wrong
// value named when reading.
#include <gtest/gtest.h>

#include "base/json.h"
#include "client/files/install_record.h"
#include "client/sites/publish.h"
#include "client/core/sharing.h"
#include "client/core/front_end.h"
#include "client/core/task.h"

using namespace kestil;
using namespace kestil::client;

// The records are compared as compact text, so each expected string fixes both which keys appear
// and the order they are written in. Reordering fields in a toJson breaks these rows even when the
// values are right.
TEST(RecordJson, WrittenFormsAndRoundTrips) {
  Task bare{.ID = "t1", .Kind = "upload", .Status = "running"};
  bare.Done = 5;
  bare.FilesTotal = 2;
  // full is bare plus the four optional texts only. So the two rows differ in finishedAt,
  // resultUrl, outputPath and error, and these keys sit between their neighbours, not at the end.
  Task full = bare;
  full.FinishedAt = "2026-12-16T20:00:00Z";
  full.ResultURL = "https://k.example/d/1";
  full.OutputPath = "/home/u/a.bin";
  // The expected text holds these characters raw, so dumpCompact must write non-ASCII text as
  // UTF-8 and not as escapes.
  full.Error = "失败";
  struct Row {
    const char* name;
    base::OrderedJson json;
    std::string want;
  } rows[] = {
      {"task without finish, result or error", bare.toJson(),
       R"({"id":"t1","kind":"upload","target":"","server":"","startedAt":"","updatedAt":"","status":"running",)"
       R"("done":5,"total":0,"filesDone":0,"filesTotal":2,"filesSkipped":0})"},
      {"finished task", full.toJson(),
       R"({"id":"t1","kind":"upload","target":"","server":"","startedAt":"","updatedAt":"",)"
       R"("finishedAt":"2026-12-16T20:00:00Z","status":"running","resultUrl":"https://k.example/d/1",)"
       R"("outputPath":"/home/u/a.bin","error":"失败","done":5,"total":0,"filesDone":0,"filesTotal":2,"filesSkipped":0})"},
      {"install record", InstallRecord{"KestilDesktop", "1.0.22", "/opt/k", true}.toJson(),
       R"({"Product":"KestilDesktop","Version":"1.0.22","Dir":"/opt/k","Integrated":true})"},
      {"publish state", PublishState{"f", "s", "t", "e"}.toJson(),
       R"({"Fingerprint":"f","SiteID":"s","SiteToken":"t","ExpiresAt":"e"})"},
      {"upload options", UploadOptions{true, false, true, 24}.toJson(),
       R"({"encrypt":true,"notifyUpload":false,"notifyDownload":true,"expiryHours":24})"},
  };
  // SCOPED_TRACE puts the row's name on any failure inside the loop, since the rows share one
  // EXPECT.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(base::dumpCompact(r.json), r.want);
  }
  // Each task is written, parsed and read back, then written again. Equal text shows fromJson
  // restores every field toJson writes, the optional ones of full included.
  for (const Task& t : {bare, full}) {
    auto back = Task::fromJson(base::Json::parse(base::dumpCompact(t.toJson())));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(base::dumpCompact(back->toJson()), base::dumpCompact(t.toJson()));
  }
}

// The first row has two wrong values, done and filesDone, but only done is named, so reading does
// not go on to collect later errors.
TEST(RecordJson, ReadingStopsAtTheFirstWrongValue) {
  struct Row {
    const char* json;
    std::string error;
  } rows[] = {
      {R"({"kind":"upload","done":"5","filesDone":"x"})", R"(json: cannot unmarshal field "done" into integer)"},
      {R"({"filesSkipped":4294967296})", R"(json: number out of range for field "filesSkipped")"},
      {R"(["not", "a task"])", "json: cannot unmarshal task"},
  };
  // Each row must fail, and the message must match exactly, including the "json:" prefix and the
  // quoted field name.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    auto t = Task::fromJson(base::Json::parse(r.json));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), r.error);
  }
  auto options = UploadOptions::fromJson(base::Json::parse(R"({"ENCRYPT":true,"expiryHours":null})"));
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->Encrypt) << "keys match without regard to case";
  EXPECT_EQ(options->ExpiryHours, 0) << "null keeps the default";
}

// Each pair is checked both ways, so kindName and kindFromName must stay exact inverses over every
// listed kind.
TEST(RecordJson, EventKindsKeepTheSpellingsFrontEndsAreHanded) {
  const std::pair<EventKind, std::string_view> rows[] = {
      {EventKind::Message, "message"},
      {EventKind::Stage, "stage"},
      {EventKind::Progress, "progress"},
      {EventKind::Skip, "skip"},
      {EventKind::Link, "link"},
      {EventKind::Share, "share"},
      {EventKind::Task, "task"},
      {EventKind::Error, "error"},
      {EventKind::Prompt, "prompt"},
      {EventKind::Idle, "idle"},
      {EventKind::OpenDownload, "open-download"},
      {EventKind::Openable, "openable"},
      {EventKind::UpdateProgress, "update-progress"},
      {EventKind::UpdateReady, "update-ready"},
      {EventKind::UpdateError, "update-error"},
  };
  for (const auto& [kind, spelling] : rows) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(kindName(kind), spelling);
    EXPECT_EQ(kindFromName(spelling), kind);
  }
  // Names must match exactly: empty, a different case, an underscore for the hyphen and a trailing
  // space all give nullopt.
  for (std::string_view unknown : {"", "Message", "open_download", "link "}) {
    EXPECT_EQ(kindFromName(unknown), std::nullopt) << unknown;
  }
  // Only the three counters set here and the kind appear in the expected text. So Event leaves out
  // fields at zero or empty, unlike Task, which writes "total":0 and empty texts.
  Event e;
  e.Kind = EventKind::OpenDownload;
  e.Done = 1;
  e.Total = 2;
  e.FilesSkipped = 1;
  EXPECT_EQ(base::dumpCompact(e.toJson()), R"({"kind":"open-download","done":1,"total":2,"filesSkipped":1})");
}
