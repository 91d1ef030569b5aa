/*
 * Registers small command bodies on a dispatcher, sends requests through handle_invoke and
 * compares the answers with exact values and error texts. In the fixture, call() builds the
 * request and a Collector turns the responder's callback into a future, so synchronous and
 * asynchronous commands are read the same way. Tasks the dispatcher spawns go to runtime_, and
 * bodies find managed objects through state_. The last two tests work without the fixture: one
 * drives a Responder alone, the other registers a name twice.
 */
#include "lib/dispatcher.h"
#include "desktop/core/runtime.h"
#include "desktop/core/state_registry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

namespace velmo_app_lib {
namespace {

using nlohmann::json;

// With ok true, value is the command's result; with ok false it is the error, a plain JSON string
// in these tests.
struct Answer {
  bool ok;
  json value;
};

// Collects the answer of one call; waits for asynchronous ones.
struct Collector {
  // Must stay declared before future, whose initialiser calls get_future() on it.
  std::promise<Answer> promise;
  std::future<Answer> future = promise.get_future();
  // The callback keeps a bare pointer to this Collector, so the Collector must neither move nor
  // die before the responder has answered. Use one responder per Collector, since a promise
  // accepts a single value.
  desktop::ResponderPtr responder(const std::string& cmd) {
    return std::make_shared<desktop::Responder>(cmd, [this](bool ok, json v) {
      promise.set_value({ok, std::move(v)});
    });
  }
  Answer get() {
    // An answer that takes longer than five seconds is recorded as a test failure. The get() below
    // empties the future, so this method works once per Collector.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  }
};

// Stands for an object that bodies look up by type; the 3 is what get_available_models must answer
// once it is managed.
struct ModelManager {
  int models = 3;
};

class Dispatcher : public ::testing::Test {
 protected:
  // The dispatcher takes state_ here, so state_ has to be declared before it. The second argument
  // is how the dispatcher gets a task run: it passes the function on to runtime_.
  Dispatcher() : dispatcher_(state_, [this](std::function<void()> f) { runtime_.spawn(f); }) {
    dispatcher_.add("set_log_level", CommandKind::Sync, [this](CommandCall& c) -> CommandResult {
      auto level = c.arg<std::string>("level");
      if (!level) return std::unexpected(level.error());
      // Set only after the argument was read, so a false ran_ proves that a bad argument stopped
      // the body.
      ran_ = true;
      return json(nullptr);
    });
    dispatcher_.add("update_microphone_mode", CommandKind::Sync,
                    [this](CommandCall& c) -> CommandResult {
                      auto on = c.arg<bool>("alwaysOn");
                      if (!on) return std::unexpected(on.error());
                      ran_ = true;
                      return json(*on);
                    });
    dispatcher_.add("change_external_script_path_setting", CommandKind::Sync,
                    [this](CommandCall& c) -> CommandResult {
                      // Two layers come back: the outer one holds a conversion error, the inner
                      // one is empty when the key is absent or null. Hence `*path` tests for
                      // presence and `**path` is the string.
                      auto path = c.optional_arg<std::string>("path");
                      if (!path) return std::unexpected(path.error());
                      ran_ = true;
                      return *path ? json(**path) : json("none");
                    });
    dispatcher_.add("download_model", CommandKind::Async, [](CommandCall& c) -> CommandResult {
      auto id = c.arg<std::string>("modelId");
      if (!id) return std::unexpected(id.error());
      return json(*id);
    });
    dispatcher_.add("get_available_models", CommandKind::Async,
                    [](CommandCall& c) -> CommandResult {
                      // The lookup happens when the command runs, so the state may be managed
                      // after registration. The name given here only serves the error text.
                      auto m = c.state<ModelManager>("modelManager");
                      if (!m) return std::unexpected(m.error());
                      return json((*m)->models);
                    });
    dispatcher_.add("set_volume", CommandKind::Sync, [](CommandCall& c) -> CommandResult {
      // The C++ type sets the accepted range: 255 passes, while -1, 256 and 1.5 come back as
      // errors.
      auto v = c.arg<std::uint8_t>("volume");
      if (!v) return std::unexpected(v.error());
      return json(*v);
    });
    // json_body adapts a function that takes the JSON arguments instead of a CommandCall. This one
    // fails for any input, to show what happens to a body's own error.
    dispatcher_.add("failing", CommandKind::Sync, json_body([](const json&) -> CommandResult {
                      return std::unexpected("Failed to update selected device: gone");
                    }));
  }

  Answer call(const std::string& cmd, json args, bool bytes = false, bool* taken = nullptr) {
    // Declared before the responder so that it is destroyed after it: a responder dropped
    // unanswered still calls into the Collector.
    Collector c;
    desktop::InvokeRequest r{cmd, std::move(args), bytes, "main", "velmo://app/", nullptr};
    auto responder = c.responder(cmd);
    bool t = dispatcher_.handle_invoke(r, responder);
    if (taken) *taken = t;
    // An unknown command is not taken, so the not-found text is put together here instead of
    // waiting for an answer.
    if (!t) return {false, json(desktop::command_not_found(cmd))};
    // Gives up this reference before waiting. If the task drops its own without answering, the
    // last reference is gone and the Responder reports the failure at once, not after the timeout.
    responder.reset();
    return c.get();
  }

  desktop::StateRegistry state_;
  desktop::Runtime runtime_{2};
  CommandDispatcher dispatcher_;
  std::atomic<bool> ran_{false};
};

TEST_F(Dispatcher, NamesMatchExactly) {
  // Near misses: a trailing space, another case, one letter short, an empty name and a plugin
  // name. Trimming, case folding or prefix matching would let one of the first three through.
  for (const char* name : {"set_log_level ", "Set_log_level", "set_log_leve", "", "plugin:x|y"}) {
    // Starts as true, so the check below passes only if call() really stored a refusal.
    bool taken = true;
    auto a = call(name, json::object(), false, &taken);
    EXPECT_FALSE(taken) << name;
    EXPECT_EQ(a.value, "Command " + std::string(name) + " not found");
  }
}

TEST_F(Dispatcher, ArgumentErrorsHaveTheirExactTexts) {
  struct Case {
    const char* cmd;
    json args;
    bool bytes;
    std::string error;
  };
  // The first four rows show that an object without the key, null, an array and a number all count
  // as a missing key. A bytes payload has its own text, even with an empty object beside it.
  const Case cases[] = {
      {"set_log_level", json::object(), false,
       "invalid args `level` for command `set_log_level`: command set_log_level missing required "
       "key level"},
      {"set_log_level", nullptr, false,
       "invalid args `level` for command `set_log_level`: command set_log_level missing required "
       "key level"},
      {"set_log_level", json::array({"warn"}), false,
       "invalid args `level` for command `set_log_level`: command set_log_level missing required "
       "key level"},
      {"set_log_level", 5, false,
       "invalid args `level` for command `set_log_level`: command set_log_level missing required "
       "key level"},
      {"set_log_level", json::object(), true,
       "invalid args `level` for command `set_log_level`: command set_log_level expected a value "
       "for key level but the IPC call used a bytes payload"},
      {"update_microphone_mode",
       {{"alwaysOn", "yes"}},
       false,
       "invalid args `alwaysOn` for command `update_microphone_mode`: invalid type: string "
       "\"yes\", expected a boolean"},
      {"set_volume",
       {{"volume", -1}},
       false,
       "invalid args `volume` for command `set_volume`: invalid value: integer `-1`, expected u8"},
      {"set_volume",
       {{"volume", 256}},
       false,
       "invalid args `volume` for command `set_volume`: invalid value: integer `256`, expected "
       "u8"},
      {"set_volume",
       {{"volume", 1.5}},
       false,
       "invalid args `volume` for command `set_volume`: invalid type: floating point `1.5`, "
       "expected u8"},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that a body run by an earlier one cannot affect the check.
    ran_ = false;
    auto a = call(c.cmd, c.args, c.bytes);
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.value, c.error) << c.cmd;
    EXPECT_FALSE(ran_) << "the body ran for " << c.cmd;
  }
}

TEST_F(Dispatcher, ExtraKeysAreIgnoredAndOptionalArgumentsMayBeAbsent) {
  EXPECT_EQ(call("update_microphone_mode", {{"alwaysOn", true}, {"other", 1}}).value, true);
  // The largest value a u8 holds; 256 is refused in the test above.
  EXPECT_EQ(call("set_volume", {{"volume", 255}}).value, 255);
  EXPECT_EQ(call("change_external_script_path_setting", json::object()).value, "none");
  EXPECT_EQ(call("change_external_script_path_setting", {{"path", nullptr}}).value, "none");
  EXPECT_EQ(call("change_external_script_path_setting", {{"path", "/x.sh"}}).value, "/x.sh");
}

TEST_F(Dispatcher, BodyErrorsPassUnchanged) {
  auto a = call("failing", json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Failed to update selected device: gone");
}

TEST_F(Dispatcher, AsyncCommandsAreTakenAtOnceAndAnsweredByTheirTask) {
  bool taken = false;
  // The argument is missing, yet the call is taken: arguments of an async command are read in its
  // task, so the error arrives as the answer and not as a refusal.
  auto a = call("download_model", json::object(), false, &taken);
  EXPECT_TRUE(taken);
  EXPECT_EQ(a.value,
            "invalid args `modelId` for command `download_model`: command download_model missing "
            "required key modelId");
  EXPECT_EQ(call("download_model", {{"modelId", "small"}}).value, "small");
}

TEST_F(Dispatcher, StateLookedUpByTypeOrNamedInTheError) {
  auto a = call("get_available_models", json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value,
            "state not managed for field `modelManager` on command `get_available_models`. You "
            "must call `.manage()` before using this command");
  // The same dispatcher now succeeds without registering the command again.
  state_.manage(std::make_shared<ModelManager>());
  EXPECT_EQ(call("get_available_models", json::object()).value, 3);
}

TEST_F(Dispatcher, ConcurrentAsyncCallsEachGetTheirOwnAnswer) {
  state_.manage(std::make_shared<ModelManager>());
  // Held by pointer because the vector reallocates as it grows, and the responders point at their
  // Collectors.
  std::vector<std::unique_ptr<Collector>> collectors;
  for (int i = 0; i < 50; ++i) {
    auto& c = collectors.emplace_back(std::make_unique<Collector>());
    desktop::InvokeRequest r{"download_model", {{"modelId", std::to_string(i)}}, false, "main", "",
                             nullptr};
    ASSERT_TRUE(dispatcher_.handle_invoke(r, c->responder("download_model")));
  }
  // Answers are read only after all 50 calls were sent. Call 7 must give "7", so a mixed-up
  // responder shows as a wrong number.
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(collectors[i]->get().value, std::to_string(i));
}

TEST(Responder, AnswersExactlyOnce) {
  std::vector<Answer> answers;
  {
    auto r = std::make_shared<desktop::Responder>("x", [&](bool ok, json v) {
      answers.push_back({ok, std::move(v)});
    });
    // The first answer wins; the second resolve and the reject are dropped. Leaving the scope
    // destroys the answered responder, which must not add another.
    r->resolve(1);
    r->resolve(2);
    r->reject("late");
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, 1);
  answers.clear();
  {
    // Destroyed without an answer, so its destructor sends a failure naming the command. A caller
    // is therefore not left waiting.
    desktop::Responder dropped("y", [&](bool ok, json v) { answers.push_back({ok, v}); });
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[0].value, "Command y ended without an answer");
}

TEST(DispatcherDeath, ACommandRegisteredTwiceIsFatal) {
  desktop::StateRegistry state;
  CommandDispatcher d(state, [](std::function<void()> f) { f(); });
  d.add("a", CommandKind::Sync, [](CommandCall&) -> CommandResult { return json(); });
  // The statement runs in a child process, which must die with this text on its error output; the
  // test program itself goes on.
  EXPECT_DEATH(d.add("a", CommandKind::Sync, [](CommandCall&) -> CommandResult { return json(); }),
               "registered twice");
}

}  // namespace
}  // namespace velmo_app_lib
