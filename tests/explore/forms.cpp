// The reference the checks compare with: the tool itself, run alone on one
// file at a time in a directory of its own, so that what a schedule leaves
// is judged against what the same tool does undisturbed.
#include "forms.h"

#include "files.h"
#include "scenarios.h"

#include <cstdio>
#include <sys/stat.h>

namespace explorer {

namespace {

// Every form reachable from `content` by the conversions of the runs.
std::set<std::string> closure(Explorer& x, const Scenario& s, int number,
                              const std::string& content) {
    std::set<std::string> forms = {content};
    for (bool grew = true; grew;) {
        grew = false;
        for (const std::string& form : std::vector<std::string>(forms.begin(), forms.end()))
            for (int r = 0; r < s.run_count; ++r)
                grew = forms.insert(converted(x, number, form, s.runs[r])).second || grew;
    }
    return forms;
}

} // namespace

std::string converted(Explorer& x, int number, const std::string& content, const char* option) {
    std::string name = data_name(number);
    std::string key = name + option + '\n' + content;
    if (auto found = x.conversions.find(key); found != x.conversions.end()) return found->second;
    std::string dir = x.o.scratch + "/reference";
    remove_tree(dir);
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/" + name, content);
    std::string result = content;
    if (run_alone(x.o, dir, option, "/dev/null") != 0 || !read_file(dir + "/" + name, &result))
        std::fprintf(stderr, "explore: the tool alone could not convert a file\n");
    remove_tree(dir);
    x.conversions[key] = result;
    return result;
}

std::vector<Forms> forms_of(Explorer& x, const Scenario& s) {
    std::vector<Forms> all;
    for (int number = 0; number < s.files; ++number) {
        Forms f;
        f.original = original_content(number);
        f.allowed = closure(x, s, number, f.original);
        if (s.editor != Editor::none && number == 1) {
            f.edited = closure(x, s, number, edited(f.original));
            f.allowed.insert(f.edited.begin(), f.edited.end());
        }
        for (const std::string& form : f.allowed)
            if (converted(x, number, form, "") == form && form.compare(0, 3, "210") == 0)
                f.upgraded.insert(form);
        all.push_back(f);
    }
    return all;
}

std::string form_label(const Forms& f, const std::string& content) {
    std::string label = f.edited.count(content) ? "edited-" : "";
    if (content == f.original || content == edited(f.original)) return label + "original";
    if (f.upgraded.count(content)) return label + "upgraded";
    return label + "converted";
}

} // namespace explorer
