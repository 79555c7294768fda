// Process entry: hands over to the window's run.
#include "shell/gtk/run.hpp"

int main() { pelmo::shell::gtk::run(); }
