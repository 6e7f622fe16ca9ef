// The working directory: each name is looked up on its own, and the renames
// are made durable as they are made.
#include "platform.h"
#include "system.h"

#include <windows.h>

bool list_working_directory(const WorkingDirectory&, void (*)(const char* name, void* context),
                            void*) {
    // Windows may answer a listing of a share from one it read seconds
    // before, without the files another machine saved there since: each
    // name is looked up on its own.
    return false;
}

SysError sync_directory(const WorkingDirectory&) {
    // The flush after each rename has already made it durable.
    return 0;
}
