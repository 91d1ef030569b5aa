/*
 * Checks how the settings record travels between memory, the store and its file through
 * SettingsAccess. Reading repairs or completes a record and writes the result back, writing seals
 * the API keys, and flush brings the file up to date, so tests flush before they inspect the
 * settings file or count its writes. A starting state is either written to disk before open or
 * placed in an open store with env.put. Keys are plain in a full read, "dpapi:" plus hex digits in
 * the store, and blank in the view without secrets. Each test fixes the UI language first, so that
 * all defaults it compares are made alike.
 */
#include "platform/secret_protection.h"
#include "settings/json_forms.h"
#include "settings/settings_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmo_app_lib::settings {
namespace {

using nlohmann::json;
using velmo_test::backups;
using velmo_test::SettingsEnv;

// The read itself creates the record: with nothing stored it returns the defaults and also puts
// them into the store.
TEST(SettingsAccess, AFreshInstallationGetsTheDefaultsWritten) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  SettingsEnv env;
  EXPECT_EQ(env.access->get_settings(), default_settings());
  ASSERT_TRUE(env.access->store().flush());
  const json file = json::parse(velmo_test::read_file(env.file));
  // "settings" is the only top-level entry of a new file.
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file.at("settings"), settings_to_json_value(default_settings()));
  EXPECT_EQ(file["settings"]["post_process_providers"].size(), 8u);
}

// Both ways of loading have to treat a record they cannot decode alike, so the same steps run once
// with get_settings and once with load_or_create_app_settings.
TEST(SettingsAccess, AnUnreadableRecordIsBackedUpAndReplacedByTheDefaults) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  for (bool shortcut_start_up : {false, true}) {
    velmo_test::TempDir dir;
    const auto file = dir.path() / "settings_store.json";
    // Valid JSON, but with just three of the record's fields. The protected key is there to show
    // that the backup keeps it exactly as stored.
    const json bad = {{"bindings", json::object()},
                      {"audio_feedback", true},
                      {"post_process_api_keys", {{"openai", "dpapi:00ff"}}}};
    // The second entry, "other", lies outside the record and must survive its replacement.
    velmo_test::write_file(file, json({{"settings", bad}, {"other", 1}}).dump());
    auto access =
        SettingsAccess::open(file, std::make_shared<velmo_test::FakeProtection>()).value();

    const auto read =
        shortcut_start_up ? access->load_or_create_app_settings() : access->get_settings();
    EXPECT_EQ(read, default_settings());
    // The store is replaced during the read, before any flush.
    EXPECT_EQ(access->store().get("settings"), settings_to_json_value(default_settings()));
    // What was stored survives in the dated backup.
    const auto kept = backups(dir.path());
    // A count of exactly one is needed before kept[0] can be read.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(json::parse(velmo_test::read_file(dir.path() / kept[0]))["settings"], bad);
    // A second read finds the defaults and makes no further backup.
    (void)access->get_settings();
    EXPECT_EQ(backups(dir.path()).size(), 1u);
    ASSERT_TRUE(access->store().flush());
    // Replacing the record touches its own entry alone; its neighbour reaches the file unchanged.
    EXPECT_EQ(json::parse(velmo_test::read_file(file))["other"], 1);
  }
}

// A store that took oversized values before they had bounds: those are repaired, the rest kept,
// the file as it was backed up, and the store shrinks back.
TEST(SettingsAccess, OversizedStoredValuesAreRepairedAndTheRestKept) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  velmo_test::TempDir dir;
  const auto file = dir.path() / "settings_store.json";
  // Starts from a complete record, so that the two oversized values are all there is to repair.
  json stored = settings_to_json_value(default_settings());
  // 1 << 20 is 1,048,576 characters, so this value alone makes the file larger than a megabyte.
  stored["selected_language"] = std::string(1 << 20, 'x');
  stored["custom_words"] = std::vector<std::string>(20000, "w");
  stored["debug_mode"] = true;
  velmo_test::write_file(file, json({{"settings", stored}}).dump());
  auto access = SettingsAccess::open(file, std::make_shared<velmo_test::FakeProtection>()).value();
  const auto read = access->get_settings();
  // The two repairs differ: an oversized text goes back to its default, while an oversized list is
  // cut to its first 10000 entries or fewer and not emptied.
  EXPECT_EQ(read.selected_language, default_selected_language());
  EXPECT_EQ(read.custom_words.size(), 10000u);
  EXPECT_TRUE(read.debug_mode);
  ASSERT_EQ(backups(dir.path()).size(), 1u);
  ASSERT_TRUE(access->store().flush());
  // Ten thousand one-letter words take about 40,000 bytes as compact JSON, which leaves ample room
  // for the other fields, whereas the old language text would exceed the limit five times over.
  EXPECT_LT(std::filesystem::file_size(file), 200000u);
}

// Opening succeeds although the content does not parse. The store then behaves as if it had no
// record, and the unreadable file leaves one backup behind.
TEST(SettingsAccess, AFileThatIsNotJsonIsTreatedAsAbsent) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  velmo_test::TempDir dir;
  const auto file = dir.path() / "settings_store.json";
  // The hex escape ends before the g, which is not a hex digit, so the content is one control byte
  // followed by the word.
  velmo_test::write_file(file, "\x01garbage");
  auto access = SettingsAccess::open(file, std::make_shared<velmo_test::FakeProtection>()).value();
  EXPECT_EQ(access->get_settings(), default_settings());
  ASSERT_TRUE(access->store().flush());
  EXPECT_TRUE(json::parse(velmo_test::read_file(file)).contains("settings"));
  EXPECT_EQ(backups(dir.path()).size(), 1u);
}

// A merge adds the default providers that are missing and leaves the user's own entries in place.
// The positions follow from the setup: of 8 providers one is erased, "mine" is appended at index
// 7, and the merge puts cerebras back at index 8, which makes 9.
TEST(SettingsAccess, DefaultProvidersAreMergedIntoAStoredRecord) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  SettingsEnv env;
  json record = settings_to_json_value(default_settings());
  auto& providers = record["post_process_providers"];
  providers.erase(5);  // cerebras
  // Two changes to one default provider with different outcomes: the merge restores this flag to
  // true, but keeps the base_url changed below.
  providers[0]["supports_structured_output"] = false;
  providers[0]["base_url"] = "https://proxy.example/v1";
  providers.push_back({{"id", "mine"}, {"label", "Mine"}, {"base_url", "http://m"}});
  record["post_process_api_keys"].erase("cerebras");
  record["post_process_api_keys"]["mine"] = "k";
  record["post_process_models"].erase("cerebras");
  env.put(record);
  ASSERT_TRUE(env.access->store().flush());
  // Taken after a flush, so the write caused by env.put is already counted and the difference
  // below belongs to the read.
  const auto writes = env.access->store().file_writes();

  const AppSettings s = env.access->get_settings();
  ASSERT_EQ(s.post_process_providers.size(), 9u);
  EXPECT_EQ(s.post_process_providers.back().id, "cerebras");
  EXPECT_EQ(s.post_process_providers[7].id, "mine");
  EXPECT_TRUE(s.post_process_providers[0].supports_structured_output);
  EXPECT_EQ(s.post_process_providers[0].base_url, "https://proxy.example/v1");
  EXPECT_EQ(s.post_process_api_keys.at("cerebras"), "");
  EXPECT_EQ(s.post_process_api_keys.at("mine"), "k");
  EXPECT_EQ(s.post_process_models.at("cerebras"), "");
  // Empty model entries are filled in for default providers, not for one the user added.
  EXPECT_FALSE(s.post_process_models.contains("mine"));
  ASSERT_TRUE(env.access->store().flush());
  EXPECT_EQ(env.access->store().file_writes(), writes + 1);  // written back once

  // The merged record is complete, so a second read has nothing to add; without that, reading
  // would keep causing file writes.
  EXPECT_EQ(env.access->get_settings(), s);
  ASSERT_TRUE(env.access->store().flush());
  EXPECT_EQ(env.access->store().file_writes(), writes + 1);  // nothing more to write
}

// A plain read leaves a missing binding missing, while load_or_create_app_settings adds it and
// stores the result. The plain read has to come first, because afterwards the binding is there for
// both.
TEST(SettingsAccess, OnlyTheShortcutStartUpAddsMissingDefaultBindings) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  SettingsEnv env;
  json record = settings_to_json_value(default_settings());
  record["bindings"].erase("cancel");
  record["bindings"]["transcribe"]["current_binding"] = "f9";
  record["bindings"]["transcribe"]["name"] = "Old name";
  env.put(record);

  EXPECT_FALSE(env.access->get_settings().bindings.contains("cancel"));
  const auto s = env.access->load_or_create_app_settings();
  EXPECT_EQ(s.bindings.at("cancel"), default_bindings().at("cancel"));
  // A binding that exists is kept whole, including an outdated name; defaults fill gaps and do not
  // refresh entries.
  EXPECT_EQ(s.bindings.at("transcribe").current_binding, "f9");
  EXPECT_EQ(s.bindings.at("transcribe").name, "Old name");
  EXPECT_TRUE(env.access->get_settings().bindings.contains("cancel"));  // written back
}

// Follows two keys and an empty one through write, file and read: memory has the plain text, the
// store and the file have the sealed form.
TEST(SettingsAccess, ApiKeysAreProtectedInTheStoredCopyOnly) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  SettingsEnv env;
  AppSettings s = env.access->get_settings();
  s.post_process_api_keys["openai"] = "sk-secret-1";
  s.post_process_api_keys["groq"] = "";
  s.gemini_api_key = "gm-secret-2";
  env.access->write_settings(s);
  ASSERT_TRUE(env.access->store().flush());

  // Searches the raw file text, so a key that leaked into any other field would be found as well.
  const std::string text = velmo_test::read_file(env.file);
  EXPECT_EQ(text.find("sk-secret-1"), std::string::npos);
  EXPECT_EQ(text.find("gm-secret-2"), std::string::npos);
  const json stored = env.stored();
  const std::string openai = stored["post_process_api_keys"]["openai"];
  ASSERT_TRUE(openai.starts_with("dpapi:"));
  // Skips the six characters of "dpapi:"; what remains must be whole bytes, two lowercase hex
  // digits each.
  const std::string hex = openai.substr(6);
  EXPECT_EQ(hex.size() % 2, 0u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // An empty key is stored as empty text, not sealed, so it stays recognisable as no key.
  EXPECT_EQ(stored["post_process_api_keys"]["groq"], "");

  const AppSettings back = env.access->get_settings();
  EXPECT_EQ(back.post_process_api_keys.at("openai"), "sk-secret-1");
  EXPECT_EQ(back.post_process_api_keys.at("groq"), "");
  EXPECT_EQ(back.gemini_api_key, "gm-secret-2");
}

// Takes one stored text through a read and a write of the unchanged record. The prefix must match
// exactly: "DPAPI:00" and "dpapi" without a colon are plain keys and get sealed on the write.
// Upper-case hex digits can be read, and the write turns them into lower case.
TEST(SettingsAccess, StoredKeyFormsOnReadAndOnTheNextWrite) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  const std::string sealed = platform::to_hex("sealed:key");
  std::string upper = sealed;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string stored;
    std::string in_memory;     // after get_settings (also what the pages are shown)
    std::string stored_again;  // after write_settings of that record
  };
  const Case cases[] = {
      {"plain-key", "plain-key", "dpapi:" + platform::to_hex("sealed:plain-key")},
      {"dpapi:" + upper, "key", "dpapi:" + sealed},
      // Unreadable protected values are never used as keys, and stay stored as they were.
      {"dpapi:abc", "", "dpapi:abc"},                                            // odd digits
      {"dpapi:zz", "", "dpapi:zz"},                                              // not hex
      {"dpapi:" + platform::to_hex("x"), "", "dpapi:" + platform::to_hex("x")},  // another user's
      {"DPAPI:00", "DPAPI:00", "dpapi:" + platform::to_hex("sealed:DPAPI:00")},
      {"", "", ""},
      {"dpapi", "dpapi", "dpapi:" + platform::to_hex("sealed:dpapi")},
  };
  for (const auto& c : cases) {
    SettingsEnv env;
    json record = settings_to_json_value(default_settings());
    record["post_process_api_keys"]["openai"] = c.stored;
    env.put(record);
    AppSettings s = env.access->get_settings();
    EXPECT_EQ(s.post_process_api_keys.at("openai"), c.in_memory) << c.stored;
    EXPECT_EQ(settings_to_ipc_json(s)["post_process_api_keys"]["openai"], c.in_memory);
    // For an unreadable value the record holds an empty key here, yet the write must not erase
    // what is stored: "dpapi:abc" reads as empty and is still "dpapi:abc" afterwards.
    env.access->write_settings(s);
    EXPECT_EQ(env.stored()["post_process_api_keys"]["openai"], c.stored_again) << c.stored;
  }
}

// Two SettingsAccess objects work on one store in turn. The first seals the keys with a master
// key; the second cannot get that key at first, and must hide the keys without losing them.
TEST(SettingsAccess, KeysStayProtectedWhileTheMasterKeyIsUnavailable) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  velmo_test::TempDir dir;
  const auto file = dir.path() / "settings_store.json";
  platform::MasterKey key{};
  // Any fixed content will do, as long as both objects are given the same master key.
  key.fill(4);
  auto store = desktop::store::Store::open(file).value();
  {
    SettingsAccess writer(
        store, std::make_shared<platform::SodiumSecretProtection>(
                   [&]() -> std::expected<platform::MasterKey, std::string> { return key; }));
    AppSettings s = writer.get_settings();
    s.post_process_api_keys["openai"] = "sk-openai";
    s.gemini_api_key = "gm-key";
    writer.write_settings(s);
  }
  // The sealed form to compare with once the locked object has written.
  const json sealed = store->get("settings").value();

  // A later run whose keyring stays locked for a while.
  bool available = false;
  // The callback reads the flag by reference, so setting it to true later unlocks this same
  // object. The zero retry pause lets the next read ask for the key again at once.
  SettingsAccess access(store, std::make_shared<platform::SodiumSecretProtection>(
                                   [&]() -> std::expected<platform::MasterKey, std::string> {
                                     if (!available)
                                       return std::unexpected(std::string("the keyring is locked"));
                                     return key;
                                   },
                                   platform::SodiumSecretProtection::Options{.retry_pause = {}}));
  // The keys are neither shown nor sent, and writes keep them as stored, also when a new key
  // cannot be protected.
  AppSettings locked = access.get_settings();
  EXPECT_EQ(locked.post_process_api_keys.at("openai"), "");
  EXPECT_EQ(locked.gemini_api_key, "");
  // An unrelated change, which must be stored even while the keys cannot be opened.
  locked.push_to_talk = !locked.push_to_talk;
  access.write_settings(locked);
  // The new key cannot be sealed now, so the write keeps the earlier sealed value and the typed
  // text is not stored.
  locked.post_process_api_keys["openai"] = "sk-typed-while-locked";
  access.write_settings(locked);
  const json after = store->get("settings").value();
  EXPECT_EQ(after["post_process_api_keys"]["openai"], sealed["post_process_api_keys"]["openai"]);
  EXPECT_EQ(after["gemini_api_key"], sealed["gemini_api_key"]);
  EXPECT_EQ(after["push_to_talk"], !sealed["push_to_talk"].get<bool>());

  // Unlocked: the keys are back; clearing one now clears it.
  available = true;
  AppSettings back = access.get_settings();
  EXPECT_EQ(back.post_process_api_keys.at("openai"), "sk-openai");
  EXPECT_EQ(back.gemini_api_key, "gm-key");
  // While locked, an empty key in the record left the stored one alone. After a read that could
  // open the key, empty means that the user removed it.
  back.post_process_api_keys["openai"] = "";
  access.write_settings(back);
  EXPECT_EQ(access.get_settings().post_process_api_keys.at("openai"), "");
}

// When sealing fails and no earlier sealed value exists, the stored key is left empty; the write
// does not fall back to plain text.
TEST(SettingsAccess, AKeyThatCannotBeProtectedIsNeverStoredInTheClear) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  SettingsEnv env;
  env.protection->fail_protect = true;
  AppSettings s = env.access->get_settings();
  s.post_process_api_keys["openai"] = "sk-live";
  s.gemini_api_key = "gm-live";
  env.access->write_settings(s);
  EXPECT_EQ(s.post_process_api_keys.at("openai"), "sk-live");  // the caller's copy keeps it
  EXPECT_EQ(env.stored()["post_process_api_keys"]["openai"], "");
  EXPECT_EQ(env.stored()["gemini_api_key"], "");
  EXPECT_EQ(env.access->get_settings().post_process_api_keys.at("openai"), "");
}

// Eight threads add 25 words each. An update that read the record before another had stored its
// change would drop words and end below 200; the total is far under the 10000-word limit, so no
// repair distorts it.
TEST(SettingsAccess, ConcurrentUpdatesNeverLoseAChange) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  SettingsEnv env;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; env is shared by
    // reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        env.access->update([&](AppSettings& s) {
          s.custom_words.push_back(std::to_string(t) + "-" + std::to_string(i));
        });
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(env.access->get_settings().custom_words.size(), 200u);
}

// Changing an unrelated setting or showing the public view must work without opening the keys,
// which the call counter of the fake protection proves.
TEST(SettingsAccess, UpdatesAndPublicReadsNeitherDecryptNorLoseTheKeys) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  SettingsEnv env;
  env.access->update([](AppSettings& s) {
    s.post_process_api_keys["openai"] = "sk-secret-1";
    s.gemini_api_key = "gm-secret-2";
  });
  const json stored = env.stored();
  // Starts the count here, so that calls made during the setup do not matter.
  env.protection->decrypt_calls = 0;

  env.access->update([](AppSettings& s) {
    // The callback receives keys in their stored form. It may set a plain key, as the first update
    // does, but must not take what it finds here for a usable one.
    EXPECT_TRUE(s.post_process_api_keys.at("openai").starts_with("dpapi:"));
    s.selected_model = "small";
  });
  const AppSettings public_view = env.access->get_settings_without_secrets();
  EXPECT_EQ(public_view.selected_model, "small");
  // The view keeps the provider's entry with an empty value, whereas the optional Gemini key is
  // absent altogether.
  EXPECT_EQ(public_view.post_process_api_keys.at("openai"), "");
  EXPECT_EQ(public_view.gemini_api_key, std::nullopt);
  EXPECT_EQ(env.protection->decrypt_calls, 0);

  // Compares the sealed text itself, so the update has to carry it over unchanged.
  EXPECT_EQ(env.stored()["post_process_api_keys"], stored["post_process_api_keys"]);
  const AppSettings full = env.access->get_settings();
  EXPECT_EQ(full.post_process_api_keys.at("openai"), "sk-secret-1");
  EXPECT_EQ(full.gemini_api_key, "gm-secret-2");
}

TEST(SettingsAccess, ARefusedChangeWritesNothing) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  SettingsEnv env;
  (void)env.access->get_settings();
  // Taken after a read has stored the defaults, so a difference later can only come from the
  // refused update.
  const json before = env.stored();
  // The callback edits the record first and refuses afterwards. Its edit must be discarded with
  // the error, and the caller gets that error back unchanged.
  auto r = env.access->try_update([](AppSettings& s) -> std::expected<int, std::string> {
    s.selected_model = "changed";
    return std::unexpected(std::string("refused"));
  });
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(env.stored(), before);
  EXPECT_EQ(env.access->get_settings().selected_model, "");
}

}  // namespace
}  // namespace velmo_app_lib::settings
