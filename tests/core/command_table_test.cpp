// The command table's argument reading and answers, through a table of test commands.
#include "core/command_table.hpp"

#include <pthread.h>

#include <future>

#include <gtest/gtest.h>

namespace lumora {
namespace {

// Sends calls through a table of small test commands, which between them cover the argument types,
// run modes and kinds of failure, and compares each answer with its exact text. A test gives a
// command name and arguments; the call helpers put them in a shell call whose responder fulfils a
// promise, so an answer given at once and one given later by another thread are awaited in the
// same way. The fixture builds the table and a detached app with one piece of state. The last
// tests declare small tables of their own, because there the declaring itself is checked.
struct Answer {
  bool ok;
  std::string payload;  // JSON text when ok, the error text otherwise
};

/// Runs one call with an argument object built in code through the table and waits for its answer.
Answer call_with(const CommandTable& table, shell::App& app, const std::string& name, Json args,
                 bool bytes = false, bool* handled = nullptr) {
  // The callback shares ownership of the promise because future.get() can return while set_value
  // is still finishing on another thread. A promise owned by this frame alone could then be
  // destroyed too early.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell::Call c;
  c.name = name;
  c.args = std::move(args);
  c.bytes_payload = bytes;
  // set_value throws std::future_error when it is called twice, so the callback allows one answer
  // for each call.
  c.reply = std::make_shared<shell::Responder>(
      [promise](bool ok, std::string payload) { promise->set_value(Answer{ok, std::move(payload)}); });
  bool taken = table.dispatch(app, c);
  if (handled) *handled = taken;
  // No command will answer a call that was not taken, so this returns before future.get() could
  // block on it.
  if (!taken) return Answer{false, "<not handled>"};
  // Gives up this frame's reference to the responder before the wait, so that from here on it
  // belongs to whatever took the call.
  c.reply.reset();
  return future.get();
}

/// Runs one call through the table and waits for its answer.
Answer call(const CommandTable& table, shell::App& app, const std::string& name, const std::string& args_json,
            bool bytes = false, bool* handled = nullptr) {
  // Going through text matters for numbers: a parsed 7 is held as unsigned, while a Json built
  // from a C++ int holds it as signed. Tests that need the signed form use call_with directly.
  return call_with(table, app, name, Json::parse(args_json), bytes, handled);
}

/// The name of the thread that runs the caller.
std::string thread_name() {
  // A Linux thread name takes at most 16 bytes with its ending null, so 32 is enough. The zero
  // fill leaves an empty string if the name cannot be read.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The state that with_state looks up. The fixture registers one with size 7, and the command
// answers that size.
struct Record {
  std::uint32_t size;
  std::optional<bool> recurse;
};

// Descriptors follow the body in the order of its parameters: the first one fills the first
// parameter, and so on. Arg reads a key that must be present, Opt one that may be missing or null.
// The keys are independent of the parameter names, so two_texts reads "path" into a and "field"
// into b.
CommandTable test_table() {
  CommandTable t;
  t.sync("echo_size", [](std::uint32_t size) -> Result<std::uint32_t> { return size; }, Arg<std::uint32_t>{"size"});
  // Three different answers keep a missing flag apart from a false one, which a plain bool could
  // not do.
  t.sync(
      "echo_opt", [](std::optional<bool> flag) -> Result<std::string> { return flag ? (*flag ? "yes" : "no") : "absent"; },
      Opt<bool>{"recurse"});
  // With two required keys, the order of the checks can be seen: when both fail, as in a bytes
  // call, the error names path, the first one declared.
  t.sync(
      "two_texts", [](std::string a, std::string b) -> Result<std::string> { return a + "|" + b; },
      Arg<std::string>{"path"}, Arg<std::string>{"field"});
  t.sync("u8", [](std::uint8_t v) -> Result<unsigned> { return v; }, Arg<std::uint8_t>{"priority"});
  // The largest u64 passes. One more, 18446744073709551616, no longer fits an integer when the
  // text is parsed and arrives as floating point, so it is refused for its type and not for its
  // range.
  t.sync("u64", [](std::uint64_t v) -> Result<std::uint64_t> { return v; }, Arg<std::uint64_t>{"pageIndex"});
  t.sync("i64", [](std::int64_t v) -> Result<std::int64_t> { return v; }, Arg<std::int64_t>{"offsetSeconds"});
  t.sync(
      "list", [](std::vector<std::string> v) -> Result<std::size_t> { return v.size(); },
      Arg<std::vector<std::string>>{"paths"});
  t.sync("no_args", []() -> Result<void> { return {}; });
  // The error text of a body reaches the caller unchanged, without the "invalid args" prefix that
  // argument errors carry.
  t.sync("fails", []() -> Result<void> { return std::unexpected(std::string("ファイルが見つかりません: x")); });
  // An exception from a body becomes a failed answer with its what() text. If it left dispatch
  // instead, call_with would throw and give no Answer.
  t.sync("throws", []() -> Result<void> { throw std::runtime_error("broken invariant"); });
  // The bytes 0xFF and 0xFE occur nowhere in well-formed UTF-8, so this text cannot go into a JSON
  // answer as it stands.
  t.sync(
      "bad_utf8", []() -> Result<std::string> { return std::string("\xff\xfe"); });
  // Doubling shows that the body ran: 21 must come back as 42, which an echo of the argument would
  // not give.
  t.async("slow_async", [](std::uint32_t size) -> Result<std::uint32_t> { return size * 2; },
          Arg<std::uint32_t>{"size"});
  t.blocking("blocking_echo", [](std::string path) -> Result<std::string> { return path; }, Arg<std::string>{"path"});
  // The answer is the name of the thread that ran the body. This is how a test tells the shared
  // pool from the waiting one.
  t.async("async_thread", []() -> Result<std::string> { return thread_name(); });
  t.async_waiting("waiting_thread", []() -> Result<std::string> { return thread_name(); });
  t.async_waiting(
      "waiting_size", [](std::uint32_t size) -> Result<std::uint32_t> { return size; }, Arg<std::uint32_t>{"size"});
  // AppParam fills the first parameter from the app and uses no key, so path is the one key read
  // from the arguments.
  t.sync(
      "with_app", [](shell::App& app, std::string path) -> Result<std::string> {
        return app.context().package.product_name + ":" + path;
      },
      AppParam{}, Arg<std::string>{"path"});
  // The state is found by its type, Record. The text "cache" is the field name that the error
  // shows when there is no such state.
  t.sync(
      "with_state", [](std::shared_ptr<Record> r) -> Result<std::uint32_t> { return r->size; },
      StateParam<Record>{"cache"});
  // The fixture registers no std::string state, so the lookup fails and the body does not run.
  t.sync(
      "with_missing_state", [](std::shared_ptr<std::string>) -> Result<void> { return {}; },
      StateParam<std::string>{"cache"});
  return t;
}

// GoogleTest makes a new fixture object for each test, so no test sees the table or app of
// another. The product name and the Record set here are where the answers "Lumora:x" and 7 come
// from.
class CommandTableTest : public ::testing::Test {
 protected:
  CommandTable table = test_table();
  // The first lambda is called on the spot and passes a filled context; the second is passed
  // uncalled and registers the state.
  shell::App app = shell::make_detached_app(
      [] {
        shell::Context c;
        c.package.product_name = "Lumora";
        return c;
      }(),
      [](shell::StateRegistry& s) { s.manage<Record>(std::make_shared<Record>(Record{7, std::nullopt})); });
};

// Rows compare the whole payload. A successful text is JSON and so keeps its quotes, and a command
// without a result answers null. Keys that no descriptor names are ignored.
TEST_F(CommandTableTest, ReadsArgumentsByTheirRules) {
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* payload;
  };
  // The kind of a number is judged before its range. 1.0 and 1e3 are whole values but are refused
  // as floating point; -1 and 4294967296 are integers and fail because u32 runs from 0 to
  // 4294967295. Null counts as absent for an Opt key but is a type error for a required one, with
  // a different text from a missing key.
  const Case cases[] = {
      // valid
      {"echo_size", R"({"size":4294967295})", true, "4294967295"},
      {"echo_size", R"({"size":0,"unread":"ignored"})", true, "0"},
      {"echo_opt", R"({})", true, R"("absent")"},
      {"echo_opt", R"({"recurse":null})", true, R"("absent")"},
      {"echo_opt", R"({"recurse":true})", true, R"("yes")"},
      {"u8", R"({"priority":255})", true, "255"},
      {"u64", R"({"pageIndex":18446744073709551615})", true, "18446744073709551615"},
      {"i64", R"({"offsetSeconds":-9223372036854775808})", true, "-9223372036854775808"},
      {"list", R"({"paths":["a","b","日本語.jpg"]})", true, "3"},
      {"list", R"({"paths":[]})", true, "0"},
      {"no_args", R"({"anything":1})", true, "null"},
      {"with_app", R"({"path":"x"})", true, R"("Lumora:x")"},
      {"with_state", R"({})", true, "7"},
      // invalid: the reasons and the first failing key
      {"echo_size", R"({})", false, "invalid args `size` for command `echo_size`: command echo_size missing required key size"},
      {"echo_size", R"({"size":null})", false, "invalid args `size` for command `echo_size`: invalid type: null, expected u32"},
      {"echo_size", R"({"size":1.5})", false, "invalid args `size` for command `echo_size`: invalid type: floating point `1.5`, expected u32"},
      {"echo_size", R"({"size":1.0})", false, "invalid args `size` for command `echo_size`: invalid type: floating point `1.0`, expected u32"},
      {"echo_size", R"({"size":1e3})", false, "invalid args `size` for command `echo_size`: invalid type: floating point `1000.0`, expected u32"},
      {"echo_size", R"({"size":-1})", false, "invalid args `size` for command `echo_size`: invalid value: integer `-1`, expected u32"},
      {"echo_size", R"({"size":4294967296})", false, "invalid args `size` for command `echo_size`: invalid value: integer `4294967296`, expected u32"},
      {"echo_size", R"({"size":"200"})", false, R"(invalid args `size` for command `echo_size`: invalid type: string "200", expected u32)"},
      {"u8", R"({"priority":256})", false, "invalid args `priority` for command `u8`: invalid value: integer `256`, expected u8"},
      {"u64", R"({"pageIndex":18446744073709551616})", false, "invalid args `pageIndex` for command `u64`: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"echo_opt", R"({"recurse":"yes"})", false, R"(invalid args `recurse` for command `echo_opt`: invalid type: string "yes", expected a boolean)"},
      {"two_texts", R"({"path":"p"})", false, "invalid args `field` for command `two_texts`: command two_texts missing required key field"},
      {"two_texts", R"({"field":"f"})", false, "invalid args `path` for command `two_texts`: command two_texts missing required key path"},
      {"two_texts", R"({"path":5,"field":"f"})", false, "invalid args `path` for command `two_texts`: invalid type: integer `5`, expected a string"},
      {"list", R"({"paths":["a",3]})", false, "invalid args `paths` for command `list`: invalid type: integer `3`, expected a string"},
      {"list", R"({"paths":"a"})", false, R"(invalid args `paths` for command `list`: invalid type: string "a", expected a sequence)"},
      {"with_missing_state", R"({})", false, "state not managed for field `cache` on command `with_missing_state`. You must call `.manage()` before using this command"},
      // bodies' own failures
      {"fails", R"({})", false, "ファイルが見つかりません: x"},
      {"throws", R"({})", false, "broken invariant"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the rows share the expectations below.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto answer = call(table, app, c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.payload, c.payload);
  }
}

TEST_F(CommandTableTest, BytesPayloadFailsOnlyCommandsWithJsonArguments) {
  auto with_args = call(table, app, "two_texts", "{}", true);
  EXPECT_FALSE(with_args.ok);
  EXPECT_EQ(with_args.payload,
            "invalid args `path` for command `two_texts`: command two_texts expected a value for key path but the IPC "
            "call used a bytes payload");
  // An optional key fails here too: leaving it out of a JSON object means absent, but a bytes
  // payload has no object to look in.
  auto optional = call(table, app, "echo_opt", "{}", true);
  EXPECT_FALSE(optional.ok);
  auto without = call(table, app, "no_args", "{}", true);
  EXPECT_TRUE(without.ok);
  // State comes from the app and not from the payload, so the kind of payload does not matter.
  auto app_only = call(table, app, "with_state", "{}", true);
  EXPECT_TRUE(app_only.ok);
}

TEST_F(CommandTableTest, NamesMatchExactly) {
  for (const char* name : {"Echo_size", "echo_size ", " echo_size", "echo-size", ""}) {
    SCOPED_TRACE(name);
    // Starts as the opposite of what is expected, so the check fails if the flag is not written.
    bool handled = true;
    call(table, app, name, R"({"size":1})", false, &handled);
    EXPECT_FALSE(handled);
  }
}

TEST_F(CommandTableTest, AsyncCommandsAreTakenAtOnceAndAnswerLater) {
  bool handled = false;
  // handled is what dispatch returned, while the payload is what the responder received; call
  // waits for the second.
  auto ok = call(table, app, "slow_async", R"({"size":21})", false, &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(ok.payload, "42");
  // A missing argument of an async command is still taken, then answered from its task.
  auto missing = call(table, app, "slow_async", R"({})", false, &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(missing.payload,
            "invalid args `size` for command `slow_async`: command slow_async missing required key size");
  EXPECT_EQ(call(table, app, "blocking_echo", R"({"path":"/a b"})").payload, R"("/a b")");
}

// A waiting command has the kind async and differs from other async commands in its pool. Sync,
// blocking and unknown names have no pool, so the optional must be empty for them.
TEST_F(CommandTableTest, WaitingCommandsAreAsyncOnTheirOwnPool) {
  struct Case {
    const char* command;
    std::optional<CommandKind> kind;
    std::optional<TaskPool> pool;
    const char* thread;
  };
  const Case cases[] = {
      {"async_thread", CommandKind::async, TaskPool::shared, R"("lumora-task")"},
      {"waiting_thread", CommandKind::async, TaskPool::wait, R"("lumora-wait")"},
      {"echo_size", CommandKind::sync, std::nullopt, nullptr},
      {"blocking_echo", CommandKind::blocking, std::nullopt, nullptr},
      {"no_such", std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(table.kind_of(c.command), c.kind);
    EXPECT_EQ(table.task_pool_of(c.command), c.pool);
    // Null marks a row without a thread check. It must not reach the comparison, as comparing a
    // std::string with a null char pointer is undefined.
    if (c.thread) {
      EXPECT_EQ(call(table, app, c.command, "{}").payload, c.thread);
    }
  }
  // Arguments are read from the task as for any async command.
  EXPECT_EQ(call(table, app, "waiting_size", R"({"size":7})").payload, "7");
  EXPECT_EQ(call(table, app, "waiting_size", R"({"size":-7})").payload,
            "invalid args `size` for command `waiting_size`: invalid value: integer `-7`, expected u32");
}

TEST_F(CommandTableTest, IntegersBuiltInCodeFollowTheSameRules) {
  // A JSON value built in code keeps a non-negative int as a signed integer, where parsed
  // text holds it as unsigned; only sign and range may decide.
  struct Case {
    const char* command;
    Json args;
    bool ok;
    const char* payload;
  };
  // A list holding one pair that starts with a string becomes an object, so {{"size", 180}} stands
  // for {"size":180}.
  const Case cases[] = {
      {"echo_size", {{"size", 180}}, true, "180"},
      {"echo_size", {{"size", std::int64_t{4294967295}}}, true, "4294967295"},
      {"echo_size", {{"size", std::int64_t{4294967296}}}, false,
       "invalid args `size` for command `echo_size`: invalid value: integer `4294967296`, expected u32"},
      {"echo_size", {{"size", -1}}, false, "invalid args `size` for command `echo_size`: invalid value: integer `-1`, expected u32"},
      {"u8", {{"priority", 255}}, true, "255"},
      {"u8", {{"priority", 256}}, false, "invalid args `priority` for command `u8`: invalid value: integer `256`, expected u8"},
      {"i64", {{"offsetSeconds", -5}}, true, "-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // Passes the value as built; a trip through text would turn the signed 180 into an unsigned
    // one and lose the case under test.
    auto answer = call_with(table, app, c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.payload, c.payload);
  }
}

TEST_F(CommandTableTest, BytesOutsideUtf8AreAnsweredAsTheirEscapes) {
  auto answer = call(table, app, "bad_utf8", "{}");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, R"("\udcff\udcfe")");
}

TEST(CommandTableDeclaration, DeclaringANameTwiceIsRefused) {
  CommandTable t;
  t.sync("twice", []() -> Result<void> { return {}; });
  // A second body under a taken name must throw at the declaration, so neither body can silently
  // replace the other.
  EXPECT_THROW(t.sync("twice", []() -> Result<void> { return {}; }), std::logic_error);
}

TEST(CommandTableDeclaration, NamesAndArgumentsAsDeclared) {
  CommandTable t;
  t.sync("b_cmd", [](shell::App&, std::string, std::optional<bool>) -> Result<void> { return {}; }, AppParam{},
         Arg<std::string>{"path"}, Opt<bool>{"force"});
  t.async("a_cmd", [](std::uint32_t) -> Result<void> { return {}; }, Arg<std::uint32_t>{"size"});
  t.blocking("c_cmd", []() -> Result<void> { return {}; });
  // Declared in the order b, a, c, so the expected list shows that names() sorts, and that it
  // covers all three kinds.
  EXPECT_EQ(t.names(), (std::vector<std::string>{"a_cmd", "b_cmd", "c_cmd"}));
  auto args = t.args_of("b_cmd");
  // Stops the test on a wrong count, because args[1] below would otherwise read past the end. The
  // count is 2 for three parameters, as AppParam has no key.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0].key, "path");
  EXPECT_TRUE(args[0].required);
  EXPECT_EQ(args[1].key, "force");
  EXPECT_FALSE(args[1].required);
  EXPECT_EQ(t.args_of("a_cmd").size(), 1u);
  EXPECT_TRUE(t.args_of("c_cmd").empty());
  // An unknown name gives an empty list, just as a command without arguments does, so args_of
  // alone cannot tell whether a name exists.
  EXPECT_TRUE(t.args_of("missing").empty());
}

}  // namespace
}  // namespace lumora
