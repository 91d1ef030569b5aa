// The File section's screen; its content comes with the file-transcription work.
export function FileTranscriptionScreen(): null {
  return null;
}
