// calverin-print-agent: the operator's desktop program (window and tray). Everything but
// the entry lives in src/ui and the toolkit-free core in src/desktop.
#include "ui/entry.h"

int main(int argc, char** argv) { return calverin::ui::Main(argc, argv); }
