// Writes the program's icon in the hicolor theme sizes: icon_gen SOURCE.png OUT_DIR SIZE...
// makes OUT_DIR/<size>x<size>.png for each size.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Loads the source once, then scales and saves it for each size in turn, stopping at the first
// failure with earlier files left in place; exit status 2 means bad arguments, 1 a failed load,
// scale or save.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: icon_gen SOURCE.png OUT_DIR SIZE...\n", stderr);
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* source = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!source) {
    std::fprintf(stderr, "icon_gen: %s: %s\n", argv[1], error->message);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    // atoi gives 0 for text with no leading number, so the check below rejects words too.
    const int size = std::atoi(argv[i]);
    if (size <= 0) {
      std::fprintf(stderr, "icon_gen: invalid size %s\n", argv[i]);
      return 2;
    }
    // Scaling from the original each time keeps losses from adding up; a non-square source is
    // stretched.
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
    const std::string out = std::string(argv[2]) + "/" + argv[i] + "x" + argv[i] + ".png";
    if (!scaled || !gdk_pixbuf_save(scaled, out.c_str(), "png", &error, nullptr)) {
      // A null scaled image skips the save and leaves error null, hence the fallback text.
      std::fprintf(stderr, "icon_gen: %s: %s\n", out.c_str(), error ? error->message : "failed");
      return 1;
    }
    g_object_unref(scaled);
  }
  g_object_unref(source);
  return 0;
}
