// File names and extensions of the file transcription screen.

/** The extensions the back end decodes, as `get_supported_audio_extensions` answers them. */
export const supportedAudioExtensions = [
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
] as const;

/** The text after the last "/" or "\"; the whole path when it has neither or ends with one. */
export function fileNameOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const name = path.slice(cut + 1);
  return name === "" ? path : name;
}

/** Whether the text after the path's last "." (the whole path without one) is supported. */
export function isSupportedAudioFile(path: string): boolean {
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  return (supportedAudioExtensions as readonly string[]).includes(ext);
}

/** The name the save dialog proposes: the last extension replaced by ".txt". */
export function saveNameFor(fileName: string | null): string {
  if (!fileName) return "transcription.txt";
  const dot = fileName.lastIndexOf(".");
  return dot < 0 ? fileName : `${fileName.slice(0, dot)}.txt`;
}
