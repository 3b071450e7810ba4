// The bridge between interface and host: message decoding, permission checks
// and the program's command names.
#include <gtest/gtest.h>

#include "lib/commands.hpp"
#include "lib/permissions.hpp"
#include "services/http/http_service.hpp"
#include "runtime/bridge_codec.hpp"
#include "runtime/dispatcher.hpp"
#include "service_call.hpp"

namespace harmonela {
namespace {

// Runs one call through a dispatcher and waits for its answer.
class DispatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // No local data directory: the tool commands fail before any download.
    CommandRegistry scratch;
    register_program_commands(registry_, ServiceContext{}, register_http_service(scratch, ctx_));
    registry_.begin_service("test");
    for (const char* name : {"db.select", "fs.exists", "process.execute", "http.fetch", "path.join",
                             "app.version", "process.open", "window.set_title", "fs.read_file"}) {
      registry_.add(name, [name](const Call&) -> Result<Json> { return Json(std::string("ran ") + name); });
    }
  }

  Result<Json> call(const std::string& command, CallOrigin origin = {"main", true}) {
    return test::dispatch_and_wait(registry_, permissions_, pool_, command, Json::object(), std::move(origin));
  }

  ServiceContext ctx_;
  CommandRegistry registry_;
  PermissionSet permissions_ = PermissionSet::application();
  WorkerPool pool_{2, 4};
};

TEST_F(DispatchFixture, PermissionTable) {
  struct Case {
    const char* command;
    CallOrigin origin;
    bool allowed;
    const char* error_part;  // when refused
  };
  const Case cases[] = {
      {"db.select", {"main", true}, true, ""},
      {"fs.exists", {"main", true}, true, ""},
      {"process.execute", {"main", true}, true, ""},
      {"http.fetch", {"main", true}, true, ""},
      {"path.join", {"main", true}, true, ""},
      {"app.version", {"main", true}, true, ""},
      {"fs.read_file", {"main", true}, true, ""},
      // operations the host has but does not grant
      {"process.open", {"main", true}, false, "not allowed"},
      {"window.set_title", {"main", true}, false, "not allowed"},
      // granted operations from the wrong caller
      {"db.select", {"other", true}, false, "no permissions"},
      {"db.select", {"main", false}, false, "no permissions"},
      {"app.version", {"", false}, false, "no permissions"},
      // unknown names
      {"db.drop_everything", {"main", true}, false, "unknown command"},
      {"", {"main", true}, false, "unknown command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" from ") + c.origin.window_label);
    auto r = call(c.command, c.origin);
    EXPECT_EQ(r.ok(), c.allowed);
    if (r.ok()) {
      EXPECT_EQ(r.value(), Json(std::string("ran ") + c.command));
    } else {
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
  }
}

TEST_F(DispatchFixture, ProgramCommandsMatchExactNamesOnly) {
  // The program's commands are always callable (here they fail: there is no
  // local data directory, no download folder and no export working file);
  // near-misses are unknown commands.
  for (const char* name : {"ensure_ffmpeg", "ensure_yt_dlp", "prepare_export", "finish_export", "discard_export"}) {
    auto r = call(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.find("unknown command"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("not allowed"), std::string::npos) << r.error().message;
  }
  for (const char* name : {"ensure_ffmpeg ", "Ensure_ffmpeg", "ensure_ytdlp", "ensure_yt-dlp", "ensure_",
                           "ensure_ffmpeg\n", "ensure_yt_dlp2", "prepare-export", "prepare_export_"}) {
    auto r = call(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_NE(r.error().message.find("unknown command"), std::string::npos) << r.error().message;
  }
}

TEST_F(DispatchFixture, ThrowingHandlerBecomesAnErrorAndTheHostGoesOn) {
  registry_.add("db.load", [](const Call&) -> Result<Json> { throw std::runtime_error("boom"); });
  auto r = call("db.load");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("boom"), std::string::npos);
  EXPECT_TRUE(call("db.select").ok());
}

TEST(BridgeCodec, DecodesRequestsAndRefusesMalformedOnes) {
  auto ok = decode_request(R"({"cmd":"http.fetch","args":{"data":{"$b64":"AAEC/w=="},"n":1},"channel":7})");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok.value().command, "http.fetch");
  EXPECT_EQ(ok.value().channel, 7u);
  ASSERT_TRUE(ok.value().args["data"].is_binary());
  EXPECT_EQ(ok.value().args["data"].get_binary(), (std::vector<std::uint8_t>{0, 1, 2, 255}));

  const char* bad[] = {
      "",
      "{",
      "null",
      "[]",
      "42",
      R"({"args":{}})",
      R"({"cmd":""})",
      R"({"cmd":42})",
      R"({"cmd":"x","args":[1,2]})",
      R"({"cmd":"x","args":"text"})",
      R"({"cmd":"x","channel":-1})",
      R"({"cmd":"x","channel":1.5})",
      R"({"cmd":"x","channel":"7"})",
      R"({"cmd":"x","channel":0})",
      R"({"cmd":"x","args":{"d":{"$b64":"@@@"}}})",
      R"({"cmd":"x","args":{"d":{"$b64":12}}})",
      R"({"cmd":"x","args":{"n":1e999999}})",
      "{\"cmd\":\"x\xff\xfe\"}",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(decode_request(b).ok());
  }
}

TEST(BridgeCodec, SurvivesRandomAndDeeplyNestedInput) {
  // Whatever arrives, decoding answers (ok or error) and never throws.
  std::string nested(100000, '[');
  EXPECT_FALSE(decode_request(nested).ok());
  std::string deep = R"({"cmd":"x","args":{"a":)";
  for (int i = 0; i < 200; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 201; ++i) deep += "}";
  deep += "}";
  EXPECT_FALSE(decode_request(deep).ok());

  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const std::string alphabet = "{}[]\":,0123456789.eE-+ truefalsnul\\$b64cmdargschannel\xff";
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    std::size_t len = next() % 64;
    for (std::size_t j = 0; j < len; ++j) s += alphabet[next() % alphabet.size()];
    EXPECT_NO_THROW({ (void)decode_request(s); }) << s;
  }
}

TEST(BridgeCodec, EncodesBytesRawAtTopAndAsBase64Inside) {
  auto raw = encode_value(Json::binary({1, 2, 3}));
  EXPECT_EQ(raw.content_type, "application/octet-stream");
  EXPECT_EQ(raw.body, std::string("\x01\x02\x03", 3));

  auto nested = encode_value(Json{{"chunk", Json::binary({0xff})}, {"n", 2}});
  EXPECT_EQ(nested.content_type, "application/json");
  EXPECT_EQ(Json::parse(nested.body), (Json{{"chunk", {{"$b64", "/w=="}}}, {"n", 2}}));

  // Invalid UTF-8 coming from a child process does not break the answer.
  auto text = encode_value(Json(std::string("a\xff" "b")));
  EXPECT_FALSE(Json::parse(text.body, nullptr, false).is_discarded());
}

}  // namespace
}  // namespace harmonela
