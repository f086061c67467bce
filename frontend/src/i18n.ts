// The interface's translation table. Messages use their English text as the
// key; screens that need several wordings use named keys. Only English ships
// today: a missing entry falls back to the key itself, so a new message is
// never blank.

const ENGLISH: Record<string, string> = {
  "desktopStartup.checking": "Checking your Zelvo install…",
  "desktopStartup.serverStopped": "The Zelvo server is stopped.",
  "desktopStartup.startServer": "Start server",
  "desktopStartup.nearlyDone": "Nearly done…",
  "desktopStartup.starting": "Starting Zelvo…",
  "desktopStartup.loadingModels": "Loading models…",
  "desktopStartup.loadingProjects": "Loading your projects…",
  "desktopStartup.finishingUpdate": "Finishing an update of Zelvo…",
  "desktopStartup.welcome": "Welcome to Zelvo",
  "desktopStartup.installIntro": "Zelvo needs to install its local workspace before the first start.",
  "desktopStartup.getStarted": "Get started",
  "desktopStartup.chatOnly": "Chat only (a smaller install without training)",
  "desktopStartup.installLocation": "Install location",
  "desktopStartup.changeLocation": "Change location",
  "desktopStartup.useDefaultLocation": "Use default location",
  "desktopStartup.longPaths.title": "Allow long file paths",
  "desktopStartup.longPaths.body":
    "Some of Zelvo's files have long paths. Allowing long paths needs administrator approval; without it some features may not install.",
  "desktopStartup.longPaths.continue": "Continue",
  "desktopStartup.longPaths.skip": "Skip",
  "desktopStartup.install.preparing": "Preparing the install…",
  "desktopStartup.install.downloading": "Downloading components…",
  "desktopStartup.install.installing": "Installing components…",
  "desktopStartup.install.finishing": "Finishing the install…",
  "desktopStartup.install.continuesAutomatically": "Zelvo starts automatically when the install is done.",
  "desktopStartup.install.fewMinutes": "This usually takes a few minutes.",
  "desktopStartup.install.someTakeLonger": "Some steps take longer on slow connections.",
  "desktopStartup.install.currentDownload": "Downloading {0}",
  "desktopStartup.install.elapsed": "Still working — {0} so far",
  "desktopStartup.crashed": "Zelvo's server stopped",
  "desktopStartup.crashed.advice":
    "It was running and then stopped on its own. Retry to start it again; if it keeps stopping, copy the diagnostics for support.",
  "desktopStartup.portInUse.advice": "Quit that program, or restart the computer, then retry.",
  "desktopStartup.installFailed": "The install did not finish",
  "desktopStartup.diskFull": "The disk is full. Free some space, then retry.",
  "desktopStartup.retryInstall": "Retry install",
  "desktopStartup.repairing": "Repairing your Zelvo install…",
  "desktopStartup.repairFailed": "The repair did not finish",
  "desktopStartup.elevation.title": "System packages are needed",
  "desktopStartup.elevation.body": "Zelvo needs these system packages. Installing them asks for administrator rights.",
  "desktopStartup.elevation.approve": "Install packages",
  "desktopStartup.elevation.cancel": "Cancel",
  "desktopStartup.elevation.failed": "The system packages were not installed.",
  "desktopStartup.elevation.byHand": "To install them yourself, run this command in a terminal, then press {0}:",
  "desktopStartup.error": "Zelvo could not start",
  "desktopStartup.retry": "Retry",
  "desktopStartup.copyDiagnostics": "Copy diagnostics",
  "desktopStartup.diagnostics.copied": "Diagnostics copied to the clipboard.",
  "desktopStartup.diagnostics.clipboardFailed":
    "Unable to write diagnostics to the clipboard. Select and copy the text manually.",
  "desktopStartup.diagnostics.copyFailed":
    "Unable to write diagnostics to the clipboard. Select and copy the text manually.",
  "desktopStartup.output": "Output",
  "settings.general.startup.title": "Start-up",
  "settings.general.startup.launchAtLogin": "Open Zelvo when you log in",
  "settings.general.startup.closeToTray": "Keep Zelvo running in the tray when the window closes",
  "settings.general.startup.menuBarIcon": "Show the tray icon",
  "settings.general.startup.saveError": "Could not save this setting.",
  "settings.general.startup.closeToTraySaveError": "Could not save the close-to-tray setting.",
  "settings.general.startup.menuBarIconSaveError": "Could not save the tray icon setting.",
  "settings.general.startup.loadError": "Could not load this setting.",
  "shell.navigation.logOutFailed": "Could not log out. Try again.",
  "desktopUpdate.available": "Zelvo {0} is available",
  "desktopUpdate.install": "Update now",
  "desktopUpdate.openReleasePage": "Open release page",
  "desktopUpdate.later": "Later",
  "desktopUpdate.retry": "Retry update",
  "desktopUpdate.skipRestart": "Skip and restart the server",
  "desktopUpdate.updatingBackend": "Updating the Zelvo backend…",
  "desktopUpdate.downloading": "Downloading Zelvo {0}…",
  "desktopUpdate.installing": "Installing Zelvo {0}…",
  "desktopUpdate.failed": "The update did not finish",
};

// Replaces {0}, {1}, ... with the values given.
export function format(text: string, ...values: Array<string | number>): string {
  return text.replace(/\{(\d+)\}/g, (whole, index: string) => {
    const value = values[Number(index)];
    return value === undefined ? whole : String(value);
  });
}

export function t(key: string, ...values: Array<string | number>): string {
  return format(ENGLISH[key] ?? key, ...values);
}
