// Stands in for vrxport.exe in the guide's loop: exits as a run ended by
// Ctrl-C does on Windows, with STATUS_CONTROL_C_EXIT, a negative status that
// "if errorlevel 1" does not see.
int main() {
    return static_cast<int>(0xC000013AU);
}
