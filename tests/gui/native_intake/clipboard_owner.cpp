// A clipboard owner in a process of its own, as a screenshot tool or a file
// manager would be: it offers the targets named on its command line, each
// answered with the bytes of a file, says "ready" on its standard output
// once it owns the clipboard, and serves until it is ended or loses the
// clipboard.
//
//   clipboard_owner TARGET=FILE [TARGET=FILE ...]

#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Offer {
  std::string target;
  std::string bytes;
};

std::vector<Offer> offers;

void answer(GtkClipboard*, GtkSelectionData* data, guint index, gpointer) {
  const Offer& offer = offers.at(index);
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(offer.bytes.data()), static_cast<gint>(offer.bytes.size()));
}

void lost(GtkClipboard*, gpointer) { gtk_main_quit(); }

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::vector<GtkTargetEntry> targets;
  for (int i = 1; i < argc; ++i) {
    const std::string offer = argv[i];
    const auto eq = offer.find('=');
    if (eq == std::string::npos) return 2;
    std::ifstream in(offer.substr(eq + 1), std::ios::binary);
    if (!in) return 2;
    offers.push_back({offer.substr(0, eq), std::string(std::istreambuf_iterator<char>(in), {})});
  }
  for (std::size_t i = 0; i < offers.size(); ++i)
    targets.push_back({const_cast<gchar*>(offers[i].target.c_str()), 0, static_cast<guint>(i)});
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()), answer, lost,
                                   nullptr))
    return 3;
  gdk_display_sync(gdk_display_get_default());
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
