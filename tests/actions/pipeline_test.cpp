// The dictation pipeline's branches, against fakes of the recorder, the engine, translation and
// the language-model client.
#include <gtest/gtest.h>

#include <new>

#include "actions/dictation_rig.h"
#include "actions/pipeline.h"
#include "support/log_capture.h"

namespace velmo_app_lib::actions {
namespace {

using velmo_test::DictationRig;
using Events = std::vector<std::string>;

// A provider with a model and a selected prompt, ready for post-processing.
void configure_post_processing(DictationRig& rig, bool structured) {
  // A reference into the rig: the services copy the settings when asked, so these values count for
  // calls made after this point.
  auto& s = rig.settings;
  s.post_process_enabled = true;
  s.post_process_providers = {
      {"local", "Local", "http://127.0.0.1:1/v1", true, std::nullopt, structured}};
  // The provider's id ties the settings together: the model and the key below are looked up under
  // the same "local".
  s.post_process_provider_id = "local";
  s.post_process_models = {{"local", "small-model"}};
  s.post_process_api_keys = {{"local", "secret-key"}};
  s.post_process_prompts = {{"p1", "Fix", "Fix this: ${output}"}};
  s.post_process_selected_prompt_id = "p1";
}

// Each case begins with a recording that would succeed and breaks one thing, with "paste not
// posted" the latest point of failure. However early the pipeline ends, its last two events must
// be the hidden overlay and the idle tray, and the coordinator must hear of the end exactly once.
TEST(Pipeline, EveryEarlyEndHidesTheOverlayAndFinishesOnce) {
  struct Case {
    std::string name;
    std::function<void(DictationRig&)> arrange;
  };
  const Case cases[] = {
      {"no samples", [](DictationRig& r) { r.recorder->binding = "another"; }},
      {"transcription error",
       [](DictationRig& r) {
         r.transcriber->result = std::unexpected(std::string("Model is not loaded"));
       }},
      {"empty transcription", [](DictationRig& r) { r.transcriber->result = std::string(); }},
      {"paste not posted", [](DictationRig& r) { r.paste_can_be_posted = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationRig rig;
    rig.recorder->recording = true;
    // The pipeline below stops the binding "transcribe". The first case changes this name, so the
    // recorder returns no samples.
    rig.recorder->binding = "transcribe";
    c.arrange(rig);
    run_transcription_pipeline(*rig.services, {"transcribe", std::nullopt, false});
    const auto events = rig.journal.take();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "overlay hidden");
    EXPECT_EQ(events.back(), "tray Idle");
    EXPECT_TRUE(rig.pastes.empty());
    // A paste that was not posted will not call its finished callback, so the pipeline has to send
    // the notice itself; sent from both places it would count 2.
    EXPECT_EQ(rig.finished_notices(), 1);
  }
}

// The thrown 42 does not derive from std::exception, so a handler for standard exceptions alone
// would let it through.
TEST(Pipeline, AnExceptionFromTheEngineStillPutsTheTrayTheOverlayAndTheCoordinatorBack) {
  struct Case {
    std::string name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }},
      {"not a standard exception", [] { throw 42; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmo_test::LogCapture log;
    DictationRig rig;
    rig.transcriber->during_transcribe = c.fail;
    // Goes through the action instead of run_pipeline, so that what runs is the task that stop
    // itself queued.
    TranscribeAction action(rig.services, false);
    action.start("transcribe", "ctrl+space");
    rig.journal.take();
    action.stop("transcribe", "ctrl+space");
    // The exception must end inside the task, since run_tasks has no handler of its own.
    EXPECT_NO_THROW(rig.run_tasks());
    const auto events = rig.journal.take();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "overlay hidden");
    EXPECT_EQ(events.back(), "tray Idle");
    EXPECT_TRUE(rig.pastes.empty());
    EXPECT_EQ(rig.finished_notices(), 1);
    EXPECT_NE(log.text().find("Transcription pipeline failed: "), std::string::npos);
  }
}

// The notice belongs to the paste's finished callback, not to the end of the pipeline: until the
// held paste is finished the coordinator has heard nothing.
TEST(Pipeline, TheFinishNoticeWaitsForThePasteToHaveRun) {
  DictationRig rig;
  rig.run_pipeline();
  ASSERT_EQ(rig.pastes.size(), 1u);
  EXPECT_EQ(rig.pastes[0].text, "hello world");
  EXPECT_EQ(rig.finished_notices(), 0);
  rig.finish_paste();
  rig.finish_paste();  // a second call changes nothing
  // The check above already emptied the channel, so this counts just the notices sent by the two
  // calls.
  EXPECT_EQ(rig.finished_notices(), 1);
  EXPECT_EQ(rig.services->last_transcript->get(), "hello world");
}

// No action is chosen; the true flag alone asks for the selected prompt. The processed text, not
// the raw transcript, is also what is kept as the last transcript.
TEST(Pipeline, PostProcessingPastesTheProcessedText) {
  DictationRig rig;
  configure_post_processing(rig, false);
  rig.language_model->replies.push_back(std::string("Hello, world."));
  rig.run_pipeline({"transcribe_with_post_process", std::nullopt, true});
  ASSERT_EQ(rig.pastes.size(), 1u);
  EXPECT_EQ(rig.pastes[0].text, "Hello, world.");
  EXPECT_EQ(rig.services->last_transcript->get(), "Hello, world.");
}

// Translation is optional at each step: a missing translator, an unloaded model and an error all
// paste the original "hallo". Conversion to Simplified needs the full "zh-Hans", as a bare "zh"
// does not say which script is wanted. Blank text goes through clean-up unchanged.
TEST(Pipeline, CleanUpConversionAndTranslationInTheirOrder) {
  struct Case {
    std::string name;
    std::string transcription;
    std::function<void(DictationRig&)> arrange;
    std::string pasted;
  };
  const Case cases[] = {
      {"clean-up", "uh I think um that's right",
       [](DictationRig& r) {
         r.settings.text_cleanup_enabled = true;
         r.settings.selected_language = "en";
       },
       "I think that's right."},
      {"clean-up of blank text", "   ",
       [](DictationRig& r) { r.settings.text_cleanup_enabled = true; }, "   "},
      {"clean-up off", "uh I think", [](DictationRig&) {}, "uh I think"},
      {"to Simplified", "漢語", [](DictationRig& r) { r.settings.selected_language = "zh-Hans"; },
       "汉语"},
      {"bare zh", "漢語", [](DictationRig& r) { r.settings.selected_language = "zh"; }, "漢語"},
      {"translated", "hallo", [](DictationRig& r) { r.settings.translate_to_english = true; },
       "EN(hallo)"},
      {"translation failed", "hallo",
       [](DictationRig& r) {
         r.settings.translate_to_english = true;
         r.translator->result = std::unexpected(std::string("broken"));
       },
       "hallo"},
      {"no translation model", "hallo",
       [](DictationRig& r) {
         r.settings.translate_to_english = true;
         r.translator->loaded = false;
       },
       "hallo"},
      {"no translation manager", "hallo",
       [](DictationRig& r) {
         r.settings.translate_to_english = true;
         r.with_translator = false;
       },
       "hallo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationRig rig;
    rig.transcriber->result = c.transcription;
    c.arrange(rig);
    rig.run_pipeline();
    // Stops the case here when nothing was pasted, as the next line would read past the end of an
    // empty vector.
    ASSERT_EQ(rig.pastes.size(), 1u);
    EXPECT_EQ(rig.pastes[0].text, c.pasted);
  }
}

// A structured reply is parsed as a whole. If it is not JSON, has text after the object or lacks
// the member, the entire reply is pasted as it came and no second request is made. A reply without
// content falls back to the transcript. A failed request alone is tried again, in plain form, and
// if that fails too the transcript is pasted.
TEST(Pipeline, StructuredRepliesAndTheirFallbacks) {
  using Reply = std::expected<std::optional<std::string>, std::string>;
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string pasted;  // empty: nothing pasted
    std::size_t requests;
  };
  const Case cases[] = {
      {"the member", {std::string(R"({"transcription": "Hello\u200b there"})")}, "Hello there", 1},
      {"prose", {std::string("Just prose.")}, "Just prose.", 1},
      {"trailing text",
       {std::string(R"({"transcription": "x"} and more)")},
       R"({"transcription": "x"} and more)",
       1},
      {"missing member", {std::string(R"({"text": "x"})")}, R"({"text": "x"})", 1},
      {"no content", {std::optional<std::string>()}, "hello world", 1},
      {"HTTP error, then plain",
       {std::unexpected(std::string("HTTP 500")), std::string("Plain.")},
       "Plain.",
       2},
      {"both fail",
       {std::unexpected(std::string("HTTP 500")), std::unexpected(std::string("HTTP 500"))},
       "hello world",
       2},
      {"plain empty", {std::unexpected(std::string("HTTP 500")), std::string("")}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationRig rig;
    configure_post_processing(rig, true);
    // Replies are queued in the order of the requests, so the second one answers the plain retry.
    for (const auto& r : c.replies)
      rig.language_model->replies.push_back(r);
    rig.run_pipeline({"transcribe_with_post_process", std::nullopt, true});
    const auto& requests = rig.language_model->requests;
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_TRUE(requests[0].structured);
    // In structured form the prompt goes into the system message with its placeholder taken out
    // and the end trimmed: "Fix this: ${output}" becomes "Fix this:". The transcript travels alone
    // as the user message.
    EXPECT_EQ(requests[0].system, "Fix this:");
    EXPECT_EQ(requests[0].user, "hello world");
    EXPECT_EQ(requests[0].api_key, "secret-key");
    EXPECT_EQ(requests[0].model, "small-model");
    if (requests.size() == 2) {
      EXPECT_FALSE(requests[1].structured);
      // The plain form has neither schema nor system message; the transcript replaces the
      // placeholder inside the prompt.
      EXPECT_EQ(requests[1].system, std::nullopt);
      EXPECT_EQ(requests[1].user, "Fix this: hello world");
    }
    if (c.pasted.empty()) {
      EXPECT_TRUE(rig.pastes.empty());  // an empty result pastes nothing
      // With nothing to paste there is no finished callback to wait for, yet the coordinator is
      // still told once.
      EXPECT_EQ(rig.finished_notices(), 1);
    } else {
      ASSERT_EQ(rig.pastes.size(), 1u);
      EXPECT_EQ(rig.pastes[0].text, c.pasted);
    }
  }
}

TEST(Pipeline, PlainPromptsAndTheProcessingOverlay) {
  DictationRig rig;
  configure_post_processing(rig, false);
  rig.settings.post_process_prompts[0].prompt = "Rewrite politely";  // no placeholder
  // The reply starts with a UTF-8 byte order mark, which must not reach the pasted text.
  rig.language_model->replies.push_back(std::string("\xEF\xBB\xBFPolite text"));
  rig.run_pipeline({"transcribe_with_post_process", std::nullopt, true});
  ASSERT_EQ(rig.language_model->requests.size(), 1u);
  // A selected prompt without a placeholder is sent as it stands. The prompt of a chosen action is
  // treated differently: there the transcript is added after a blank line.
  EXPECT_EQ(rig.language_model->requests[0].user, "Rewrite politely");
  EXPECT_EQ(rig.pastes.at(0).text, "Polite text");
  const auto events = rig.journal.take();
  EXPECT_NE(std::find(events.begin(), events.end(), "overlay processing"), events.end());
}

// The master switch wins over both ways of asking for processing, the flag and a chosen action.
TEST(Pipeline, NothingGoesToALanguageModelWhilePostProcessingIsOff) {
  for (bool action_chosen : {false, true}) {
    DictationRig rig;
    configure_post_processing(rig, false);
    rig.settings.post_process_enabled = false;
    rig.settings.post_process_actions = {
        {2, "Mail", "Mail: ${output}", std::nullopt, std::nullopt}};
    // A reply is ready, so a request made by mistake would change the pasted text to "rewritten"
    // as well as fill the list of requests.
    rig.language_model->replies.push_back(std::string("rewritten"));
    rig.run_pipeline({"transcribe_with_post_process",
                      action_chosen ? std::optional<std::uint8_t>(2) : std::nullopt, true});
    EXPECT_TRUE(rig.language_model->requests.empty());
    EXPECT_EQ(rig.pastes.at(0).text, "hello world");
    const auto events = rig.journal.take();
    EXPECT_EQ(std::find(events.begin(), events.end(), "overlay processing"), events.end());
  }
}

// The action's own provider and model come first. An unknown provider falls back to the selected
// one, and a model that is missing or blank falls back to the one set for the provider in use. If
// that is missing too, no request is made and the transcript is pasted.
TEST(Pipeline, ActionsPickTheirProviderAndModel) {
  struct Case {
    std::string name;
    settings::PostProcessAction action;
    std::string provider;  // empty: no request
    std::string model;
    std::string user;
  };
  const Case cases[] = {
      {"own provider and model",
       {4, "Mail", "Mail: ${output}", std::string("big"), std::string("other")},
       "other",
       "big",
       "Mail: hello world"},
      {"unknown provider falls back",
       {4, "Mail", "Mail", std::nullopt, std::string("gone")},
       "local",
       "small-model",
       "Mail\n\nhello world"},
      {"blank model uses the provider's",
       {4, "Mail", "Mail", std::string("  "), std::nullopt},
       "local",
       "small-model",
       "Mail\n\nhello world"},
      {"no model anywhere", {4, "Mail", "Mail", std::nullopt, std::string("other")}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationRig rig;
    configure_post_processing(rig, true);
    // This provider gets no entry in post_process_models, so it can be used only by an action that
    // names a model itself.
    rig.settings.post_process_providers.push_back(
        {"other", "Other", "http://127.0.0.1:2/v1", true, std::nullopt, false});
    rig.settings.post_process_actions = {c.action};
    rig.language_model->replies.push_back(std::string("done"));
    // The flag is false: a chosen key is enough to ask for processing as long as the setting is
    // on.
    rig.run_pipeline({"transcribe", std::uint8_t{4}, false});
    const auto& requests = rig.language_model->requests;
    if (c.provider.empty()) {
      EXPECT_TRUE(requests.empty());
      EXPECT_EQ(rig.pastes.at(0).text, "hello world");
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].provider, c.provider);
    EXPECT_EQ(requests[0].model, c.model);
    EXPECT_EQ(requests[0].user, c.user);
    // Holds even for "local", which is configured as structured here: actions use the plain form.
    EXPECT_FALSE(requests[0].structured);
    // An action's request carries a system message, checked by its length in bytes, so any edit
    // that changes the length of that text must change this number too.
    EXPECT_EQ(requests[0].system->size(), 215u);
    EXPECT_EQ(rig.pastes.at(0).text, "done");
  }
}

// Zero-width characters and the byte order mark go, while the soft hyphen, the space and the
// accented letter stay, so "invisible" is a short list and not a whole character class. The schema
// is compared as text, which makes the order of its members part of the check.
TEST(Pipeline, InvisibleCharactersAreStrippedAndNothingElse) {
  EXPECT_EQ(strip_invisible_characters("\u200Ba\u200Cb\u200Dc\uFEFFd\u00ADe é"), "abcd\u00ADe é");
  EXPECT_EQ(structured_output_schema().dump(),
            R"({"type":"object","properties":{"transcription":{"type":"string",)"
            R"("description":"The cleaned and processed transcription text"}},)"
            R"("required":["transcription"],"additionalProperties":false})");
}

// The transcript and the reply differ in the case of "secret", and the search minds case, so the
// two checks below tell a leak of one from a leak of the other.
TEST(Pipeline, TheTranscriptIsNeverLogged) {
  velmo_test::LogCapture log;
  DictationRig rig;
  configure_post_processing(rig, true);
  rig.transcriber->result = std::string("secret words spoken");
  // A reply that is not JSON: the parser's message would quote it.
  rig.language_model->replies.push_back(
      std::string(R"({"transcription": "Secret words, rewritten"} and more)"));
  rig.run_pipeline({"transcribe_with_post_process", std::nullopt, true});
  const auto text = log.text();
  EXPECT_EQ(text.find("secret words"), std::string::npos);
  EXPECT_EQ(text.find("Secret words"), std::string::npos);
  // Shows that the pipeline did log while captured; without it the two checks above would also
  // pass on an empty log.
  EXPECT_NE(text.find("Transcription completed"), std::string::npos);
}

}  // namespace
}  // namespace velmo_app_lib::actions
