// Writes the tests' data set into a directory, or checks what a directory
// holds after runs of the tool, for the test machine's jobs, which run the
// tool where no test process of its own can look (another machine's mount, a
// disk replayed to a past moment).
//
//   data_set write DIR FILES UNITS
//   data_set check DIR FILES UNITS FORM[,FORM...] [--temp]
//
// `check` passes when every file of the set is in one of the forms named
// (original, upgraded, downgraded) and the directory holds nothing else, bar
// temp.vrx with --temp. Otherwise it prints a line for each fault, naming,
// where it can, the file of the set a wrong file's bytes belong to, and exits
// with status 1.
#include "../dataset.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const Form FORMS[] = {Form::original, Form::upgraded, Form::downgraded};
const char TEMP_FILE[] = "temp.vrx";

struct Check {
    std::string dir;
    DataSet set;
    bool allowed[4] = {};
    bool temp_allowed = false;
    int faults = 0;
    int counts[4] = {};
};

bool parse_forms(const char* text, Check& check) {
    std::string list = std::string(text) + ",";
    for (std::size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos;
         start = comma + 1) {
        const std::string name = list.substr(start, comma - start);
        bool known = false;
        for (Form form : FORMS)
            if (name == form_name(form)) check.allowed[static_cast<int>(form)] = known = true;
        if (!known) return false;
    }
    return true;
}

// The file of the set, and which of its forms, whose bytes `path` holds.
std::string whose_bytes(const Check& check, const std::string& path) {
    for (int number = 0; number < check.set.files; ++number) {
        Form form = form_of_file(path, check.set, number);
        if (form != Form::broken)
            return std::string("the ") + form_name(form) + " " + data_file(number);
    }
    return "no form of any file of the set";
}

void fault(Check& check, const std::string& name, const std::string& what) {
    std::printf("%s: %s\n", name.c_str(), what.c_str());
    ++check.faults;
}

void check_file(Check& check, int number) {
    const std::string name = data_file(number);
    const std::string path = check.dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return fault(check, name, "MISSING");
    if (!S_ISREG(st.st_mode)) return fault(check, name, "not a regular file");
    Form form = form_of(check.dir, check.set, number);
    ++check.counts[static_cast<int>(form)];
    if (form == Form::broken)
        return fault(check, name,
                     "BROKEN: " + std::to_string(st.st_size) + " bytes, " +
                         whose_bytes(check, path));
    if (!check.allowed[static_cast<int>(form)])
        fault(check, name, std::string(form_name(form)) + ", not expected here");
}

bool is_data_file(const Check& check, const char* name) {
    for (int number = 0; number < check.set.files; ++number)
        if (data_file(number) == name) return true;
    return false;
}

void check_strays(Check& check) {
    DIR* d = opendir(check.dir.c_str());
    if (!d) return fault(check, check.dir, std::strerror(errno));
    while (struct dirent* entry = readdir(d)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
            is_data_file(check, name))
            continue;
        if (check.temp_allowed && std::strcmp(name, TEMP_FILE) == 0) continue;
        const std::string path = check.dir + "/" + name;
        fault(check, name, "STRAY file (" + whose_bytes(check, path) + ")");
    }
    closedir(d);
}

int check_command(Check& check) {
    for (int number = 0; number < check.set.files; ++number)
        check_file(check, number);
    check_strays(check);
    std::printf("%s: %d files:", check.faults ? "FAULTS" : "whole", check.set.files);
    for (Form form : FORMS)
        if (check.counts[static_cast<int>(form)])
            std::printf(" %d %s", check.counts[static_cast<int>(form)], form_name(form));
    if (check.counts[static_cast<int>(Form::broken)])
        std::printf(" %d broken", check.counts[static_cast<int>(Form::broken)]);
    std::printf("\n");
    return check.faults ? 1 : 0;
}

int usage() {
    std::fprintf(stderr, "usage: data_set write DIR FILES UNITS\n"
                         "       data_set check DIR FILES UNITS FORM[,FORM...] [--temp]\n"
                         "FORM: original, upgraded or downgraded\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) return usage();
    const std::string command = argv[1];
    Check check;
    check.dir = argv[2];
    check.set.files = std::atoi(argv[3]);
    check.set.units = static_cast<std::size_t>(std::atol(argv[4]));
    if (check.set.files < 1 || check.set.files > 225 || check.set.units < 1) return usage();
    if (command == "write" && argc == 5) return write_data_set(check.dir, check.set) ? 0 : 1;
    if (command != "check" || argc < 6 || argc > 7 || !parse_forms(argv[5], check)) return usage();
    if (argc == 7) {
        if (std::strcmp(argv[6], "--temp") != 0) return usage();
        check.temp_allowed = true;
    }
    return check_command(check);
}
