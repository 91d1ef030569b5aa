// Arguments of IPC calls from the pages: the argument readers of the dispatcher, and every settings
// command with the arguments given (the input's first line names the command, the rest is the
// JSON argument object), on a store that holds the default record before each call. The record a
// command stores must read back unchanged.
#include "desktop/core/state_registry.h"
#include "desktop/store/store.h"
#include "lib/dispatcher.h"
#include "settings/json_forms.h"
#include "settings/reader.h"
#include "settings/settings_store.h"
#include "shortcut/command_args.h"
#include "shortcut/framework_impl.h"
#include "shortcut/settings_commands.h"
#include "support.h"
#include "support/plain_protection.h"

using velmo_fuzz::require;
namespace settings = velmo_app_lib::settings;
namespace shortcut = velmo_app_lib::shortcut;
using shortcut::Outcome;

namespace {

class Capture final : public shortcut::KelvoKeysCapture {
 public:
  bool recording() const override { return on; }
  Outcome install_listener() override { return {}; }
  Outcome drop_listener() override { return {}; }
  Outcome set_binding_id(std::optional<std::string>) override { return {}; }
  void start_loop() override { on = true; }
  void stop_loop() override { on = false; }
  bool on = false;
};

// Both back ends accept what the real validation accepts; nothing is grabbed.
class Shortcuts final : public shortcut::ShortcutService {
 public:
  Outcome register_shortcut(const settings::ShortcutBinding&) override { return {}; }
  Outcome unregister_shortcut(const settings::ShortcutBinding&) override { return {}; }
  // Unlike its neighbours this can refuse: the enum becomes the flag the shared validation takes,
  // true for KelvoKeys and false for the rest.
  Outcome validate_shortcut(std::string_view text, settings::KeyboardImplementation impl) override {
    return shortcut::validate_shortcut(text, impl == settings::KeyboardImplementation::KelvoKeys);
  }
  Outcome register_framework_shortcut(const settings::ShortcutBinding&) override { return {}; }
  Outcome unregister_framework_shortcut(const settings::ShortcutBinding&) override { return {}; }
  Outcome register_kelvo_keys_shortcut(const settings::ShortcutBinding&) override { return {}; }
  Outcome unregister_kelvo_keys_shortcut(const settings::ShortcutBinding&) override { return {}; }
  bool kelvo_keys_started() override { return true; }
  void init_kelvo_keys_shortcuts() override {}
  shortcut::KelvoKeysCapture* kelvo_keys_capture() override { return &capture; }
  // Owned here and handed out as a plain pointer, so the pointer is good only as long as this
  // object lives.
  Capture capture;
};

class Tray final : public shortcut::TrayControl {
 public:
  void update_tray_menu_idle(const std::string&) override {}
  void set_tray_visibility(bool) override {}
};
class Overlay final : public shortcut::OverlayControl {
 public:
  void update_overlay_position() override {}
};
class Events final : public shortcut::EventSink {
 public:
  // Dumps the payload so that each event is turned into text once. The default handler throws on
  // invalid UTF-8; replace keeps bad bytes in an argument from ending the run.
  Outcome emit(std::string_view, const nlohmann::json& payload) override {
    (void)payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return {};
  }
};

struct World {
  std::shared_ptr<settings::SettingsAccess> access =
      settings::SettingsAccess::open(velmo_fuzz::scratch_folder() / "settings_store.json",
                                     std::make_shared<velmo_test::PlainProtection>())
          .value();
  // Written and then read from the store, so this is the default record in the form the store
  // holds, ready to be set again before each command.
  const nlohmann::json defaults = [this] {
    access->write_settings(settings::default_settings());
    return access->store().get(settings::kSettingsKey).value();
  }();
  Shortcuts shortcuts;
  Tray tray;
  Overlay overlay;
  Events events;
  // The last argument returns the same number on every call, so a result that depends on it
  // repeats from run to run.
  shortcut::SettingsCommandContext context{
      *access, shortcuts, tray, overlay, events, [] { return std::int64_t{1700000000000}; }};
  desktop::StateRegistry state;
};

// The dispatcher's readers of every argument type, on the key "value".
void read_typed_arguments(World& world, const nlohmann::json& args) {
  velmo_app_lib::CommandCall call("fuzz_command", args, false, world.state, nullptr, "main");
  (void)call.arg<bool>("value");
  (void)call.arg<std::uint8_t>("value");
  (void)call.arg<std::uint16_t>("value");
  (void)call.arg<std::uint32_t>("value");
  (void)call.arg<std::uint64_t>("value");
  (void)call.arg<std::int8_t>("value");
  (void)call.arg<std::int32_t>("value");
  (void)call.arg<std::int64_t>("value");
  (void)call.arg<float>("value");
  (void)call.arg<double>("value");
  (void)call.arg<std::string>("value");
  (void)call.arg<std::vector<std::string>>("value");
  (void)call.arg<std::map<std::string, std::string>>("value");
  (void)call.optional_arg<std::string>("value");
  (void)call.optional_arg<std::uint32_t>("value");
  // A const JSON object must hold the key that [] asks for, so args is looked at only after a
  // successful read. Had the reader let 256, -1 or 1.0 through, this check would fail.
  if (auto n = call.arg<std::uint8_t>("value"); n) {
    require(args["value"].is_number_integer() && args["value"].get<std::int64_t>() >= 0 &&
                args["value"].get<std::int64_t>() <= 255,
            "a u8 argument is an integer 0 to 255");
  }
  (void)shortcut::args::required_string("fuzz_command", args, "value");
  (void)shortcut::args::optional_string("fuzz_command", args, "value");
  (void)shortcut::args::required_bool("fuzz_command", args, "value");
  (void)shortcut::args::required_u8("fuzz_command", args, "value");
  (void)shortcut::args::required_string_list("fuzz_command", args, "value");
  (void)shortcut::read_f32_argument("fuzz_command", "value", args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const auto input = velmo_fuzz::as_text(data, size);
  const auto line_end = input.find('\n');
  // The newline is required: `some_name`, a line end and `{"value": 7}` give the name and an
  // object with one argument.
  if (line_end == std::string_view::npos) return 0;
  const auto name = input.substr(0, line_end);
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception, so malformed JSON is not taken for a crash.
  auto args = nlohmann::json::parse(input.substr(line_end + 1), nullptr, false);
  if (args.is_discarded()) return 0;
  // Comes before the name is looked up, so inputs that name no command still exercise the readers.
  read_typed_arguments(world, args);

  const auto table = shortcut::settings_command_table();
  const auto command = std::find_if(table.begin(), table.end(),
                                    [&](const auto& entry) { return entry.name == name; });
  if (command == table.end()) return 0;
  // Without this reset the outcome would depend on earlier inputs, and a failing one might not
  // fail when replayed alone.
  world.access->store().set(settings::kSettingsKey, world.defaults);
  world.shortcuts.capture.on = false;
  if (auto answer = command->run_ipc_text(world.context, args)) {
    require(nlohmann::json::accept(*answer), "an answer is JSON text");
  }
  // What the command stored reads back, and so does the store file's text of it.
  const auto stored = world.access->store().get(settings::kSettingsKey).value();
  // Checked whether or not the command succeeded: a refused command must leave a readable record
  // too.
  auto in_memory = settings::settings_from_json_value(stored);
  require(in_memory.has_value(), "a record a command stores reads back");
  // A value that changes on its way through text would show up as a difference below. The value()
  // and at() calls throw on failure, which also ends the run.
  const auto file = desktop::store::Store::parse_contents(
      desktop::store::Store::file_text(nlohmann::json{{"settings", stored}}));
  auto on_disk = settings::settings_from_json_value(file.value().at("settings"));
  require(on_disk.has_value() && *on_disk == *in_memory,
          "a record a command stores reads back unchanged from its file");
  return 0;
}
