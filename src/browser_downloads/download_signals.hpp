#pragma once
// WebKit's side of the browser downloads: every browser context's
// "download-started" is connected to the download handler, which asks the
// limits and the staging at the destination decision and reports the end
// once, at "finished". WebKit sends "failed" and then "finished" for a
// failed or cancelled download, so "failed" only marks the outcome; a
// download that received less than its response announced counts as
// failed too, as WebKit finishes it as if nothing were missing.

#include "framework/app.hpp"

namespace zelvo::browser_downloads {

// Connects the handler to every browser context, present and future. Call
// on the GTK thread, once.
void install_download_handler(framework::App& app);

}  // namespace zelvo::browser_downloads
