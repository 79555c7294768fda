/*
 * Opens the folder dialog without blocking and passes the choice to a callback from the dialog's
 * response signal.
 */
#include "shell/gtk/folder_picker.hpp"

namespace pelmo::shell::gtk {
namespace {

using Done = std::function<void(std::optional<std::filesystem::path>)>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back the callback allocated in folder_picker, so it is freed once it has run.
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    std::optional<std::filesystem::path> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            folder = std::filesystem::path(name);
            g_free(name);
        }
    }
    // Releases the reference gtk_file_chooser_native_new gave us. Any response but accept reaches
    // the callback as an empty optional.
    g_object_unref(dialog);
    (*done)(std::move(folder));
}

}  // namespace

FolderPicker folder_picker(GtkWindow* parent) {
    return [parent](std::string title, Done done) {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        // On the heap, since this lambda returns long before the user answers.
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Done(std::move(done)));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    };
}

}  // namespace pelmo::shell::gtk
