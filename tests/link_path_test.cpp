// The path a Windows symbolic link leads to, by the rules the system itself
// follows: each case a link opened by one path, its target, and where the
// system would go next.
#include "link-path.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace {

struct Case {
    const wchar_t* link;
    const wchar_t* target;
    bool relative;
    const wchar_t* leads_to;
};

std::wstring resolved(const Case& c, std::size_t room = 1024) {
    std::wstring out(room, L'?');
    if (!resolve_link_target(c.link, c.target, std::wcslen(c.target), c.relative, out.data(),
                             out.size()))
        return L"(does not fit)";
    return out.c_str();
}

TEST(LinkPath, EachTargetLeadsWhereTheSystemGoes) {
    const Case cases[] = {
        // From the working directory: the system normalizes what follows.
        {L"vuro000.vrx", L"real.vrx", true, L"real.vrx"},
        {L"vuro000.vrx", L"..\\b\\real.vrx", true, L"..\\b\\real.vrx"},
        {L"sub\\link", L"real.vrx", true, L"sub\\real.vrx"},
        {L"sub\\link", L"\\data\\x", true, L"\\data\\x"},
        // Absolute targets as stored, opened without the system's normalizing.
        {L"vuro000.vrx", L"\\??\\C:\\data\\real.vrx", false, L"\\\\?\\C:\\data\\real.vrx"},
        {L"vuro000.vrx", L"\\??\\D:\\x\\..\\y\\.\\z", false, L"\\\\?\\D:\\y\\z"},
        // After an absolute hop: ".." is taken out here, never above the root.
        {L"\\\\?\\C:\\a\\link", L"..\\b\\real.vrx", true, L"\\\\?\\C:\\b\\real.vrx"},
        {L"\\\\?\\C:\\a\\link", L"b/./c.vrx", true, L"\\\\?\\C:\\a\\b\\c.vrx"},
        {L"\\\\?\\C:\\a\\link", L"..\\..\\..\\x.vrx", true, L"\\\\?\\C:\\x.vrx"},
        {L"\\\\?\\UNC\\srv\\share\\a\\link", L"..\\..\\x.vrx", true,
         L"\\\\?\\UNC\\srv\\share\\x.vrx"},
        // Relative to the volume's root: the root of the link's own path.
        {L"\\\\?\\C:\\a\\link", L"\\data\\x", true, L"\\\\?\\C:\\data\\x"},
        {L"\\\\?\\UNC\\srv\\share\\a\\link", L"\\data\\x", true,
         L"\\\\?\\UNC\\srv\\share\\data\\x"},
        {L"\\\\?\\Volume{1234}\\a\\link", L"\\x", true, L"\\\\?\\Volume{1234}\\x"},
        {L"\\\\?\\C:\\a\\link", L"\\..", true, L"\\\\?\\C:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target, c.target + std::wcslen(c.target)));
        EXPECT_EQ(resolved(c), c.leads_to);
    }
}

TEST(LinkPath, APathThatDoesNotFitLeadsNowhere) {
    const Case c = {L"\\\\?\\C:\\a\\link", L"bbbbbbbb", true, L""};
    EXPECT_EQ(resolved(c, 18), L"\\\\?\\C:\\a\\bbbbbbbb");
    EXPECT_EQ(resolved(c, 17), L"(does not fit)");
    EXPECT_EQ(resolved(c, 0), L"(does not fit)");
}

} // namespace
