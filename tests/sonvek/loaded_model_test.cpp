/*
 * Checks how a slot that owns one model behaves when it is released, moved, refilled and
 * destroyed, judging by the log. Model writes a "Dropping" line with its name when it is
 * destroyed, and the slot writes its own unload message, so order and counts in the captured text
 * show what happened to which object. The capture is created ahead of the slots in each test, so
 * that their lines land in it.
 */
#include "sonvek/loaded_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "desktop/log/log.h"
#include "support/log_capture.h"

namespace sonvek {
namespace {

using velmo_test::LogCapture;

// Logs its drop the way the engines' models do.
struct Model {
  explicit Model(std::string n) : name(std::move(n)) {}
  // Without copies or moves there is one object per name, so a "Dropping" line stands for the real
  // end of that model. The slot therefore has to hold it through a unique_ptr.
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  std::string name;
  ~Model() { desktop::log::get("sonvek::test").debug("Dropping {}", name); }
};

using Slot = LoadedModel<Model>;

Slot loaded(const char* name) {
  Slot s("sonvek::test", "Unloading test model");
  s.store(name, std::make_unique<Model>(name));
  return s;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count as well: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST(LoadedModel, ReleaseLogsTheUnloadBeforeTheDropOnceAndOnlyWhenLoaded) {
  LogCapture log;
  Slot empty("sonvek::test", "Unloading test model");
  empty.release();
  EXPECT_EQ(log.text().find("Unloading test model"), std::string::npos);

  Slot slot = loaded("a");
  ASSERT_TRUE(slot.loaded());
  EXPECT_EQ(slot.path(), std::filesystem::path("a"));
  slot.release();
  // The second release finds nothing to unload; the count of one below would be two if it logged
  // again.
  slot.release();
  EXPECT_FALSE(slot.loaded());
  EXPECT_FALSE(slot.path().has_value());
  const std::string text = log.text();
  EXPECT_EQ(count(text, "Unloading test model"), 1u);
  EXPECT_LT(text.find("Unloading test model"), text.find("Dropping a"));
}

TEST(LoadedModel, MovesLeaveTheSourceEmptyAndReleaseWhatTheTargetHeld) {
  LogCapture log;
  {
    Slot a = loaded("a");
    Slot moved(std::move(a));
    EXPECT_FALSE(a.loaded());  // a moved-from slot is empty
    EXPECT_FALSE(a.path().has_value());
    EXPECT_EQ(moved.get()->name, "a");

    Slot b = loaded("b");
    b = std::move(moved);  // b's own model is unloaded first
    EXPECT_EQ(b.get()->name, "a");
    EXPECT_EQ(b.path(), std::filesystem::path("a"));
    EXPECT_FALSE(moved.loaded());
    const std::string text = log.text();
    EXPECT_EQ(count(text, "Unloading test model"), 1u);
    EXPECT_LT(text.find("Unloading test model"), text.find("Dropping b"));
    EXPECT_EQ(text.find("Dropping a"), std::string::npos);
  }
  // Destruction unloads what is held, and only that.
  const std::string text = log.text();
  // One unload is b's own model, replaced by the move assignment; the other is model a at the end
  // of the scope. The slots a and moved are empty by then and add nothing.
  EXPECT_EQ(count(text, "Unloading test model"), 2u);
  EXPECT_EQ(count(text, "Dropping a"), 1u);
}

TEST(LoadedModel, StoreReplacesWithoutTheUnloadMessageAndAQuietSlotLogsNoUnload) {
  LogCapture log;
  Slot slot = loaded("a");
  slot.store("b", std::make_unique<Model>("b"));
  EXPECT_EQ(slot.get()->name, "b");
  EXPECT_EQ(slot.path(), std::filesystem::path("b"));
  std::string text = log.text();
  EXPECT_NE(text.find("Dropping a"), std::string::npos);
  // Storing over a loaded slot destroys the old model but does not count as an unload.
  EXPECT_EQ(text.find("Unloading test model"), std::string::npos);

  // A slot built without a target and message still destroys its model on release; the model's own
  // line is then the only trace.
  LoadedModel<Model> quiet;
  quiet.store("c", std::make_unique<Model>("c"));
  quiet.release();
  text = log.text();
  EXPECT_NE(text.find("Dropping c"), std::string::npos);
  EXPECT_EQ(text.find("Unloading"), std::string::npos);
}

}  // namespace
}  // namespace sonvek
