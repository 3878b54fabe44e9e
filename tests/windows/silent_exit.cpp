// Ends at once with an NTSTATUS and prints nothing, as a program does that dies
// before its first line: scripts/wine-run.sh must say how it ended.
#include <windows.h>

int main() {
    ExitProcess(STATUS_ACCESS_VIOLATION);
}
