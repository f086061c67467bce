// The backend's HTTP routes the page calls. The backend is a separate
// program; its sign-in routes follow its desktop sign-in route's
// "/api/auth/" family, and the model routes are those of an
// OpenAI-compatible server.
export const BACKEND_ROUTES = {
  liveness: "/api/liveness",
  health: "/api/health",
  shutdown: "/api/shutdown",
  authLogin: "/api/auth/login",
  authRefresh: "/api/auth/refresh",
  authLogout: "/api/auth/logout",
  authChangePassword: "/api/auth/change-password",
  models: "/v1/models",
  chatCompletions: "/v1/chat/completions",
  // Files attached to a chat message: a native path lease the backend reads
  // itself, or the bytes of a file the page holds.
  chatAttachments: "/api/chat/attachments",
  datasetUpload: "/api/datasets/upload",
  // The largest dataset the backend takes in one upload: {maxBytes}.
  datasetUploadLimit: "/api/datasets/upload-limit",
  // Loads a local GGUF model the shell leased; answers with the served id.
  modelLoad: "/api/models/load",
  // Checks a local GGUF model by a "validate-model" lease: {valid,
  // memoryEstimateBytes, message}.
  modelValidate: "/api/models/validate",
  // Links a document folder to a project: the shell's signed lease for the
  // folder and its display name; the backend indexes the folder itself.
  projectFolders: "/api/projects/folders",
  // Adds a file to a project's sources: {projectId, nativePathLease, name}
  // (an "attach" lease the backend reads), answered with {id}.
  projectSources: "/api/projects/sources",
  // Folders the backend searches for models (GET lists, POST adds a path).
  modelFolders: "/api/models/folders",
  // Where the backend downloads models (GET reads, PUT sets a path).
  modelDownloadLocation: "/api/settings/model-download-location",
  // A web page for the browser panel's in-page frame: POST {url} answers
  // {src}, a single-use address on the backend that serves the page.
  browserFrames: "/api/browser/frames",
  // The library's files: GET lists {files: [{id, name, size}]}.
  libraryFiles: "/api/library/files",
  // POST {id} answers {url}: a short-lived address on the backend that
  // serves that file without a sign-in, for the shell to stream.
  libraryDownloads: "/api/library/downloads",
  // Skills the agents may use: GET lists {skills: [{id, name}]}.
  skills: "/api/skills",
  // GET ?id=<skill id>: the skill as a zip archive.
  skillExport: "/api/skills/export",
  // The script that lets the user mark parts of a page in the browser panel.
  browserAnnotateScript: "/api/browser/annotate.js",
} as const;
