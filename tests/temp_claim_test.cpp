// The claim of temp.vrx driven through its services, each answering as a
// script says: what a run does at each kind of leftover, where another run
// meets it, and around the mark, on any platform. The end-to-end tests show
// the same on real file systems; these show every branch of the protocol.
#include "claim-primitives.h"
#include "platform.h"
#include "temp-claim.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace {

constexpr SysError ACCESS_DENIED = 13;
constexpr SysError ANOTHER_RUN = 16;
constexpr SysError REFUSED_KIND = 21; // the error a refused leftover is reported with

// What each service answers, in turn; the last answer of each stands once
// the others are used up. `calls` logs what the claim asked for.
struct Script {
    std::deque<Made> made = {Made::made};
    std::deque<Named> named = {Named::this_file};
    std::deque<Leftover> leftover = {Leftover::regular};
    std::deque<Holder> holder = {Holder::nobody};
    // Whether a leftover only readers hold comes open, for this run to remove.
    std::deque<bool> reader_may_remove = {true};
    std::deque<Mark> mark = {Mark::marked};
    bool shared = false;
    std::int64_t now_ms = 0;
    std::string calls;
    int next_file = 100;
};

Script script;

template <typename T> T next(std::deque<T>& answers) {
    T answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return answer;
}

void called(const char* call) {
    if (!script.calls.empty()) script.calls += ' ';
    script.calls += call;
}

} // namespace

SysError open_working_directory(WorkingDirectory* directory) {
    *directory = WorkingDirectory{};
    return 0;
}
void close_working_directory(WorkingDirectory& directory) {
    directory.marked = false;
}
bool directory_is_shared(const WorkingDirectory&) {
    return script.shared;
}
Mark mark_pass(WorkingDirectory& directory) {
    called("mark");
    Mark mark = next(script.mark);
    if (mark == Mark::marked) directory.marked = true;
    return mark;
}
Made make_temp_file(File* temp, SysError* error) {
    called("make");
    Made made = next(script.made);
    if (made == Made::made) *temp = File{script.next_file++};
    if (made != Made::made) *error = made == Made::name_taken ? 17 : 28;
    return made;
}
Hold hold_temp_file(File) {
    called("hold");
    return Hold::held;
}
Named temp_name_leads_to(const WorkingDirectory&, File, SysError* error) {
    called("named");
    Named named = next(script.named);
    if (named == Named::failed) *error = 5;
    return named;
}
Leftover look_at_leftover(const WorkingDirectory&, SysError* error) {
    called("look");
    Leftover leftover = next(script.leftover);
    *error = leftover == Leftover::read_only ? ACCESS_DENIED : REFUSED_KIND;
    return leftover;
}
Holder take_leftover(const WorkingDirectory&, File* leftover, SysError* error) {
    called("take");
    Holder holder = next(script.holder);
    bool may_remove = holder == Holder::a_reader ? next(script.reader_may_remove) : true;
    if (holder == Holder::nobody || (holder == Holder::a_reader && may_remove)) *leftover = File{7};
    *error = ACCESS_DENIED;
    return holder;
}
SysError remove_temp_if_named(File) {
    called("remove");
    return 0;
}
SysError another_run_error() {
    return ANOTHER_RUN;
}
std::int64_t milliseconds_now() {
    return script.now_ms;
}
void pause_for(std::int64_t milliseconds) {
    script.now_ms += milliseconds;
}
void hold_interruptions_while_claiming() {}
void allow_interruptions_once_claimed(File) {}
void close_file(File) {}
SysError discard_temp_file(File) {
    called("discard");
    return 0;
}

namespace {

struct Case {
    const char* what;
    Script script;
    SysError at_start;    // what claim_working_directory returns
    SysError at_creation; // what take_claimed_temp_file then returns
    const char* calls;    // what the claim asked for, up to the creation
};

Script with(std::deque<Made> made, std::deque<Named> named, std::deque<Leftover> leftover,
            std::deque<Holder> holder, std::deque<Mark> mark, bool shared = false) {
    Script s;
    s.made = made;
    s.named = named;
    s.leftover = leftover;
    s.holder = holder;
    s.mark = mark;
    s.shared = shared;
    return s;
}

// The same, where the readers' hold on a leftover comes without the file
// open (on a share; Windows): this run may not remove it under them.
Script readers_keep_it(Script s) {
    s.reader_may_remove = {false};
    return s;
}

const Made FREE = Made::made;
const Made TAKEN = Made::name_taken;

TEST(TempClaimTest, EachLeftoverAndEachMeetingComesToWhatItShould) {
    const Case cases[] = {
        {"the name is free", Script{}, 0, 0, "make hold named mark"},
        {"a leftover nobody holds is removed",
         with({TAKEN, FREE}, {Named::this_file}, {Leftover::regular}, {Holder::nobody},
              {Mark::marked}),
         0, 0, "make look take named remove make hold named mark"},
        {"a link, FIFO or device is refused and never removed",
         with({TAKEN}, {}, {Leftover::not_a_file}, {}, {Mark::marked}), 0, REFUSED_KIND,
         "make look"},
        {"a directory is refused", with({TAKEN}, {}, {Leftover::directory}, {}, {Mark::marked}), 0,
         REFUSED_KIND, "make look"},
        {"a read-only leftover is refused",
         with({TAKEN}, {}, {Leftover::read_only}, {}, {Mark::marked}), 0, ACCESS_DENIED,
         "make look mark"},
        {"a read-only leftover under another's mark is another user's run",
         with({TAKEN}, {}, {Leftover::read_only}, {}, {Mark::held_elsewhere}), ANOTHER_RUN, 0,
         "make look mark"},
        {"another run's new file, its mode not yet set (NFS)",
         with({TAKEN}, {}, {Leftover::being_made}, {}, {}), ANOTHER_RUN, 0, "make look"},
        {"a leftover a run holds", with({TAKEN}, {}, {Leftover::regular}, {Holder::a_run}, {}),
         ANOTHER_RUN, 0, "make look take"},
        // The mark has no part in it: whoever holds it keeps nobody out.
        {"a leftover a reader holds is removed where this run may",
         with({TAKEN, FREE}, {Named::this_file}, {Leftover::regular}, {Holder::a_reader},
              {Mark::marked}),
         0, 0, "make look take named remove make hold named mark"},
        {"a leftover a reader holds, where this run may not remove it, is refused",
         readers_keep_it(
             with({TAKEN}, {}, {Leftover::regular}, {Holder::a_reader}, {Mark::marked})),
         0, ACCESS_DENIED, "make look take take take"},
        {"another run's test of the leftover lasts a moment",
         readers_keep_it(with({TAKEN, FREE}, {Named::this_file}, {Leftover::regular},
                              {Holder::a_reader, Holder::nobody}, {Mark::marked})),
         0, 0, "make look take take named remove make hold named mark"},
        {"the leftover went meanwhile",
         with({TAKEN, FREE}, {Named::this_file}, {Leftover::gone}, {}, {Mark::marked}), 0, 0,
         "make look make hold named mark"},
        // Wherever the run does not go on with its new file, its removal is
        // asked for: it checks that the name still leads there.
        {"the new file was taken for a leftover, and another run's is there (or the look "
         "was refused)",
         with({FREE}, {Named::another_file}, {}, {}, {}), ANOTHER_RUN, 0, "make hold named remove"},
        {"the new file was taken for a leftover, and the name is free again",
         with({FREE}, {Named::nothing, Named::this_file}, {}, {}, {Mark::marked}), 0, 0,
         "make hold named remove make hold named mark"},
        {"taken away time and again: another run is at work",
         with({FREE}, {Named::nothing}, {}, {}, {}), ANOTHER_RUN, 0,
         "make hold named remove make hold named remove make hold named remove make hold named "
         "remove"},
        {"the system could not tell where the name leads",
         with({FREE}, {Named::failed}, {}, {}, {Mark::marked}), 0, 5, "make hold named remove"},
        {"a full disk", with({Made::failed}, {}, {}, {}, {Mark::marked}), 0, 28, "make"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script = c.script;
        TempClaim claim;
        EXPECT_EQ(claim_working_directory(claim), c.at_start);
        std::string calls = script.calls;
        if (c.at_start == 0) {
            File temp = NO_FILE;
            EXPECT_EQ(take_claimed_temp_file(claim, &temp), c.at_creation);
            EXPECT_EQ(is_open(temp), c.at_creation == 0);
            release_working_directory(claim);
        }
        EXPECT_EQ(calls, c.calls);
    }
}

// A run of this machine between a replacement and its next claim holds the
// mark: a new run gives its file back and tries again, and goes on without
// the mark once it has waited half a second for it, having made its file a
// few times only (each pause twice the last).
TEST(TempClaimTest, ANewRunStepsAsideForTheMarkForHalfASecondAtMost) {
    TempClaim claim;
    script = with({FREE}, {Named::this_file}, {}, {},
                  {Mark::held_elsewhere, Mark::held_elsewhere, Mark::marked});
    EXPECT_EQ(claim_working_directory(claim), 0);
    EXPECT_EQ(script.calls, "make hold named mark discard make hold named mark discard make hold "
                            "named mark");
    release_working_directory(claim);

    script = with({FREE}, {Named::this_file}, {}, {}, {Mark::held_elsewhere});
    EXPECT_EQ(claim_working_directory(claim), 0);
    EXPECT_GE(script.now_ms, 500);
    EXPECT_LT(script.now_ms, 510);
    std::size_t claims = 0;
    for (std::size_t at = script.calls.find("make"); at != std::string::npos;
         at = script.calls.find("make", at + 1))
        ++claims;
    EXPECT_LE(claims, 8u);
    File temp = NO_FILE;
    EXPECT_EQ(take_claimed_temp_file(claim, &temp), 0);
    release_working_directory(claim);
}

// After a replacement a marked run claims again while another run of this
// machine that started meanwhile steps aside; on a share, where that run may
// be another machine's, the first answer stands. A run that could not claim
// never claims later.
TEST(TempClaimTest, AfterAReplacementTheFirstAnswerStandsOnAShare) {
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "share" : "local");
        TempClaim claim;
        script = with({FREE, TAKEN, TAKEN, TAKEN, FREE}, {Named::this_file}, {Leftover::regular},
                      {Holder::a_run, Holder::a_run, Holder::nobody}, {Mark::marked}, shared);
        ASSERT_EQ(claim_working_directory(claim), 0);
        File temp = NO_FILE;
        ASSERT_EQ(take_claimed_temp_file(claim, &temp), 0);
        script.calls.clear();
        claim_after_replacement(claim);
        EXPECT_EQ(script.calls, shared ? "make look take"
                                       : "make look take make look take make look take named "
                                         "remove make hold named");
        EXPECT_EQ(take_claimed_temp_file(claim, &temp), shared ? ANOTHER_RUN : 0);
        EXPECT_EQ(take_claimed_temp_file(claim, &temp), ANOTHER_RUN);
        release_working_directory(claim);
    }
}

} // namespace
