// The line glyphs the screens draw (24-unit view box, 2-unit strokes, current colour).
export {
  Mic as MicrophoneIcon,
  FileAudio as AudioFileIcon,
  Languages as LanguagesIcon,
  Cog as CogIcon,
  Info as InformationIcon,
  Check as CheckIcon,
  Keyboard as KeyboardIcon,
  LoaderCircle as LoaderIcon,
  ChevronDown as ChevronDownIcon,
  Download as DownloadIcon,
  X as CrossIcon,
  Copy as CopyIcon,
  Upload as UploadIcon,
  Square as SquareIcon,
  Trash2 as TrashIcon,
  ExternalLink as ExternalLinkIcon,
} from "lucide-react";
