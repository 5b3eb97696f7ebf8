// A drag source for the window test: a small window at a fixed place that
// offers one URI as a dragged file. The test moves the pointer with the
// button held from here onto the application's window and lets go; this
// program then says whether the drop was taken or refused, and ends.
//   vls-drop-source URI X Y
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Drag {
    std::string uri;
    bool failed = false;
};

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: vls-drop-source URI X Y\n");
        return 2;
    }
    Drag drag{argv[1]};
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), area);

    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1,
                        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    auto data_get = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer d) {
        gchar* uris[] = {const_cast<gchar*>(static_cast<Drag*>(d)->uri.c_str()), nullptr};
        gtk_selection_data_set_uris(data, uris);
    };
    g_signal_connect(area, "drag-data-get", G_CALLBACK(data_get), &drag);
    g_signal_connect(area, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("drag started"); }),
                     nullptr);
    auto failed = +[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer d) -> gboolean {
        static_cast<Drag*>(d)->failed = true;
        say("drop refused");
        return TRUE;  // no slide-back animation
    };
    g_signal_connect(area, "drag-failed", G_CALLBACK(failed), &drag);
    g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer d) {
                         if (!static_cast<Drag*>(d)->failed) say("drop taken");
                         gtk_main_quit();
                     }),
                     &drag);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         say("ready");
                         return FALSE;
                     }),
                     nullptr);
    // Gives up after a while, so a test whose pointer never came never hangs.
    g_timeout_add_seconds(20, +[](gpointer) -> gboolean {
        say("no drag");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
