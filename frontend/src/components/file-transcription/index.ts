export { FileTranscriptionScreen } from "./FileTranscriptionScreen";
