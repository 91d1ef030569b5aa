import { describe, expect, it } from "vitest";
import { fileNameOf, isSupportedAudioFile, saveNameFor, supportedAudioExtensions } from "./files";

describe("file names", () => {
  it.each([
    ["/home/ana/Music/talk.MP3", true],
    ["C:\\Users\\ana\\meeting.webm", true],
    ["/tmp/notes.txt", false],
    ["/tmp/archive.mp3.zip", false],
    ["/tmp/recording", false],
    ["mp3", true],
    ["/tmp/.m4a", true],
    ["/data.wav/readme", false],
  ])("%s is supported: %s", (path, supported) => {
    expect(isSupportedAudioFile(path)).toBe(supported);
  });

  it("supports every extension the back end lists, and no other", () => {
    expect(supportedAudioExtensions).toEqual([
      "mp3",
      "wav",
      "flac",
      "ogg",
      "m4a",
      "aac",
      "wma",
      "mp4",
      "mkv",
      "webm",
      "avi",
    ]);
    for (const ext of supportedAudioExtensions) expect(isSupportedAudioFile(`a.${ext}`)).toBe(true);
  });

  it.each([
    ["/home/ana/talk.mp3", "talk.mp3"],
    ["C:\\Users\\ana\\talk.wav", "talk.wav"],
    ["/mixed\\sep/x.ogg", "x.ogg"],
    ["plain.flac", "plain.flac"],
    ["/home/ana/", "/home/ana/"],
  ])("the name of %s is %s", (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });

  it.each([
    ["meeting.mp3", "meeting.txt"],
    ["recording", "recording"],
    ["talk.final.m4a", "talk.final.txt"],
    [null, "transcription.txt"],
    ["", "transcription.txt"],
  ])("saving the text of %s proposes %s", (fileName, proposed) => {
    expect(saveNameFor(fileName)).toBe(proposed);
  });
});
