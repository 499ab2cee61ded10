// Process entry; filled in by the service spine.
extern "C" __attribute__((visibility("default"))) const char* DEBUG_PrintAppExecFileName() {
    return "trelvano";
}
int main() { return 0; }
