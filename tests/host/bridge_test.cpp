// The bridge between interface and host: message decoding, permission checks
// and the program's command names.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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
    // Whatever the HTTP service registers goes into a scratch registry that ends with SetUp, so
    // registry_ takes http.fetch from the stub loop below.
    register_program_commands(registry_, ServiceContext{}, register_http_service(scratch, ctx_));
    registry_.begin_service("test");
    for (const char* name : {"db.select", "fs.exists", "process.execute", "http.fetch", "path.join",
                             "app.version", "process.open", "window.set_title", "fs.read_file"}) {
      // Each stub answers with its own name, such as "ran db.select", so a test can tell that the
      // right handler ran.
      registry_.add(name, [name](const Call&) -> Result<Json> { return Json(std::string("ran ") + name); });
    }
  }

  // The default origin is the one the permission table accepts, so a test that names only a
  // command exercises the lookup and the handler, not the caller check.
  Result<Json> call(const std::string& command, CallOrigin origin = {"main", true}) {
    return test::dispatch_and_wait(registry_, permissions_, pool_, command, Json::object(), std::move(origin));
  }

  ServiceContext ctx_;
  CommandRegistry registry_;
  PermissionSet permissions_ = PermissionSet::application();
  // Declared last and so destroyed first, before the registry and permissions that the calls on
  // its workers use.
  WorkerPool pool_{2, 4};
};

TEST_F(DispatchFixture, PermissionTable) {
  struct Case {
    const char* command;
    CallOrigin origin;
    bool allowed;
    const char* error_part;  // when refused
  };
  // process.open and window.set_title have stubs in SetUp, so their "not allowed" comes from the
  // permission set and not from a missing handler. The {"main", false} row shows that the right
  // label alone is not enough: the flag must hold too.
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
      {"", {"main", true}, false, "non-empty text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" from ") + c.origin.window_label);
    auto r = call(c.command, c.origin);
    // EXPECT lets the remaining rows run after a mismatch; the branch below then reads only the
    // side of the result that exists.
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
    // The handler itself has to be what fails: neither the lookup nor the permission check may
    // have turned the call away.
    EXPECT_EQ(r.error().message.find("unknown command"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("not allowed"), std::string::npos) << r.error().message;
  }
  // Each near-miss rules out a loose match: trimming (trailing space or newline), case folding,
  // treating "-" as "_", and prefix matching, which would let "ensure_yt_dlp2" through.
  for (const char* name : {"ensure_ffmpeg ", "Ensure_ffmpeg", "ensure_ytdlp", "ensure_yt-dlp", "ensure_",
                           "ensure_ffmpeg\n", "ensure_yt_dlp2", "prepare-export", "prepare_export_"}) {
    auto r = call(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_NE(r.error().message.find("unknown command"), std::string::npos) << r.error().message;
  }
}

TEST_F(DispatchFixture, ThrowingHandlerBecomesAnErrorAndTheHostGoesOn) {
  // db.load has no stub in SetUp and is a granted name; an ungranted one would be refused before
  // the handler could throw.
  registry_.add("db.load", [](const Call&) -> Result<Json> { throw std::runtime_error("boom"); });
  auto r = call("db.load");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("boom"), std::string::npos);
  // A second call on the same pool shows that the exception did not take the dispatcher down with
  // it.
  EXPECT_TRUE(call("db.select").ok());
}

TEST_F(DispatchFixture, TheCallersThreadOnlyHandsTheMessageOver) {
  // One worker, held by a first call: nothing of the messages after it is
  // done on the thread that hands them over, not even finding one malformed.
  WorkerPool one{1, 1};
  // A second dispatcher over the same registry but its own single-worker pool, so that one blocked
  // handler stops all work behind it.
  Dispatcher dispatcher(registry_, permissions_, one);
  std::promise<void> let_go;
  // share() makes the future copyable, and with it the lambda; a plain std::future would leave the
  // handler move-only.
  registry_.add("fs.stat", [held = let_go.get_future().share()](const Call&) -> Result<Json> {
    held.wait();
    return Json("held");
  });
  // 0 can stand for "no channel opened" because the decoder refuses 0 as a channel id.
  std::uint64_t opened = 0;
  // Answers true only if the channel was opened and all 20000 rows survived decoding.
  registry_.add("fs.read", [](const Call& call) -> Result<Json> {
    return Json(call.channel != nullptr && call.args["rows"].size() == 20000);
  });
  struct NoChannel final : Channel {
    void send(Json) override {}
  };
  auto open_channel = [&opened](std::uint64_t id) -> ChannelPtr {
    opened = id;
    return std::make_shared<NoChannel>();
  };
  // A sync-sized write: a few megabytes of rows.
  Json rows = Json::array();
  for (int i = 0; i < 20000; ++i) rows.push_back(Json::array({"a-long-enough-identifier-" + std::to_string(i), i, nullptr}));
  const std::string big = Json{{"cmd", "fs.read"}, {"args", {{"rows", rows}}}, {"channel", 9}}.dump();
  const std::string messages[] = {
      R"({"cmd":"fs.stat","args":{},"channel":null})",
      "{not json",
      big,
      R"({"cmd":"db.drop_everything"})",
      R"({"cmd":"process.open"})",
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::size_t, Result<Json>>> answers;
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> answered_on;
  for (std::size_t i = 0; i < std::size(messages); ++i) {
    // The index is captured by value because the answers come after the loop has moved on; the
    // rest is captured by reference and shared under mu.
    dispatcher.dispatch(messages[i], {"main", true}, open_channel, [&, i](Result<Json> r) {
      std::lock_guard lock(mu);
      answered_on.push_back(std::this_thread::get_id());
      answers.emplace_back(i, std::move(r));
      cv.notify_all();
    });
  }
  {
    // The second message is malformed and could be refused at once, but with the only worker held,
    // an answer here would have to come from the calling thread. The same goes for opening the
    // channel.
    std::lock_guard lock(mu);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(opened, 0u);
  }
  let_go.set_value();
  std::unique_lock lock(mu);
  // The wait gives up mu so that the callbacks can add their answers, and holds it again on
  // return, so the checks below read the shared state under the lock. The time limit turns a lost
  // answer into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() == std::size(messages); }));
  for (const auto& id : answered_on) EXPECT_NE(id, caller);
  // Each message its own answer, in the order given, faults as values.
  const char* want[] = {"held", "not JSON", "true", "unknown command", "not allowed"};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [index, r] = answers[i];
    // A single worker takes the messages one after another, so the arrival order must equal the
    // sending order.
    EXPECT_EQ(index, i);
    if (r.ok()) {
      // Text is compared without its JSON quotes, anything else as dumped JSON, so the boolean
      // from fs.read matches "true".
      EXPECT_EQ(r.value().is_string() ? r.value().get<std::string>() : r.value().dump(), want[i]);
    } else {
      EXPECT_NE(r.error().message.find(want[i]), std::string::npos) << r.error().message;
    }
  }
  EXPECT_EQ(opened, 9u);
}

TEST(BridgeCodec, DecodesRequestsAndRefusesMalformedOnes) {
  auto ok = decode_request(R"({"cmd":"http.fetch","args":{"data":{"$b64":"AAEC/w=="},"n":1},"channel":7})");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok.value().command, "http.fetch");
  EXPECT_EQ(ok.value().channel, 7u);
  ASSERT_TRUE(ok.value().args["data"].is_binary());
  // "AAEC/w==" is base64 for the bytes 00 01 02 ff; the {"$b64": ...} object is replaced by the
  // bytes themselves.
  EXPECT_EQ(ok.value().args["data"].get_binary(), (std::vector<std::uint8_t>{0, 1, 2, 255}));

  // Taken together: the message is an object, cmd a non-empty string, args an object when given,
  // and channel a positive integer. The last entries hold broken base64, a number beyond the range
  // of a double, and bytes that are not UTF-8.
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
  // A decoder that recursed once per bracket could run out of stack here, so depth has to be
  // bounded during parsing.
  EXPECT_FALSE(decode_request(nested).ok());
  std::string deep = R"({"cmd":"x","args":{"a":)";
  for (int i = 0; i < 200; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 201; ++i) deep += "}";
  deep += "}";
  // This text is well-formed: 202 objects are opened (the message, args and 200 inside) and 202
  // closed. Only its depth can be the reason for refusal.
  EXPECT_FALSE(decode_request(deep).ok());

  std::uint32_t seed = 12345;
  // A fixed seed with arithmetic modulo 2^32 gives the same 5000 inputs on every run, so a failing
  // one can be reproduced.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const std::string alphabet = "{}[]\":,0123456789.eE-+ truefalsnul\\$b64cmdargschannel\xff";
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    // Lengths run from 0 to 63, so empty input is possible too.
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
  // The single byte ff becomes "/w==", the same wrapping that decode_request unpacks on the way
  // in.
  EXPECT_EQ(Json::parse(nested.body), (Json{{"chunk", {{"$b64", "/w=="}}}, {"n", 2}}));

  // Invalid UTF-8 coming from a child process does not break the answer.
  auto text = encode_value(Json(std::string("a\xff" "b")));
  // With exceptions off, parse marks bad input as discarded, and it rejects invalid UTF-8, so a
  // raw ff byte left in the body would fail here. The literal is split because "\xffb" would read
  // as one longer hex escape.
  EXPECT_FALSE(Json::parse(text.body, nullptr, false).is_discarded());
}

}  // namespace
}  // namespace harmonela
