#pragma once
#include <gtk/gtk.h>

#include "shell/shell_plugins.hpp"

namespace pelmo::shell::gtk {

// A native select-folder dialog over `parent`; answers on the main thread when it closes.
FolderPicker folder_picker(GtkWindow* parent);

}  // namespace pelmo::shell::gtk
