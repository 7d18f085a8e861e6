#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/links/LinksSettingUp.h"

namespace
{

enum class Fate
{
    settingUp,
    settled, // delivered its first frame and stays in the table
    gone,    // left the table
};

// Accepted links by id (1, 2, 3 ...) and what became of each, standing in
// for the link table; counts every entry the list asks about.
class Accepted
{
  public:
    uint64_t accept()
    {
        fates.push_back(Fate::settingUp);
        const uint64_t id = fates.size();
        list.add(id, nullptr);
        return id;
    }
    // A link never takes up setting up again.
    void befall(uint64_t id, Fate fate)
    {
        if (fates[id - 1] != Fate::gone && fate == Fate::gone)
            ++_gone;
        fates[id - 1] = fate;
    }
    LinksSettingUp::Entry oldest() { return list.oldest(inTable()); }
    size_t inTable() const { return fates.size() - _gone; }
    // The first link in accept order still setting up; 0 when none.
    uint64_t firstSettingUp()
    {
        while (_first < fates.size() && fates[_first] != Fate::settingUp)
            ++_first;
        return _first < fates.size() ? _first + 1 : 0;
    }

    std::vector<Fate> fates;
    uint64_t asked = 0;
    LinksSettingUp list{[this](const LinksSettingUp::Entry& entry)
                        {
                            ++asked;
                            return fates[entry.id - 1] == Fate::settingUp;
                        }};

  private:
    size_t _gone = 0;
    size_t _first = 0;
};

// The link a full table closes is the oldest one still before its first
// frame, whatever became of the links around it since they were last looked
// at; with none left, none is closed.
TEST(LinksSettingUp, TheOldestLinkStillSettingUpIsChosen)
{
    const struct
    {
        const char* what;
        std::vector<Fate> fates; // of links 1, 2, 3 ... accepted in this order
        uint64_t chosen;
    } cases[] = {
        {"all setting up", {Fate::settingUp, Fate::settingUp, Fate::settingUp}, 1},
        {"the first settled", {Fate::settled, Fate::settingUp, Fate::settingUp}, 2},
        {"the first gone", {Fate::gone, Fate::settingUp, Fate::settingUp}, 2},
        {"settled and gone before it", {Fate::gone, Fate::settled, Fate::gone, Fate::settingUp, Fate::settingUp}, 4},
        {"the newest alone", {Fate::settled, Fate::settled, Fate::gone, Fate::settingUp}, 4},
        {"none left", {Fate::settled, Fate::gone, Fate::settled}, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Accepted accepted;
        for (size_t i = 0; i < c.fates.size(); ++i)
            accepted.accept();
        // Looked at once while all were setting up: what follows must not
        // rest on a list that was just built.
        ASSERT_EQ(1u, accepted.oldest().id);
        for (size_t i = 0; i < c.fates.size(); ++i)
            accepted.befall(i + 1, c.fates[i]);
        EXPECT_EQ(c.chosen, accepted.oldest().id);
        EXPECT_EQ(c.chosen, accepted.oldest().id) << "asked again";
    }
}

// However many links are setting up, an accept asks about a bounded share
// of them: each entry is asked about once at every look that finds it at the
// front, and a few times more in all before it is dropped. The list stays
// within a bound of the table whichever way the links stop setting up.
TEST(LinksSettingUp, AnAcceptDoesNotLookAtEveryLinkSettingUp)
{
    constexpr uint64_t kCrowd = 20000;
    constexpr uint64_t kAccepts = 1000;
    const struct
    {
        const char* what;
        // What befalls the links before the accept of step (from 0).
        std::function<void(Accepted&, uint64_t step)> between;
    } cases[] = {
        {"all stay setting up", [](Accepted&, uint64_t) {}},
        {"each new link settles at once", [](Accepted& a, uint64_t) { a.befall(a.fates.size(), Fate::settled); }},
        {"each new link goes at once", [](Accepted& a, uint64_t) { a.befall(a.fates.size(), Fate::gone); }},
        {"the oldest go one by one", [](Accepted& a, uint64_t step) { a.befall(step + 1, Fate::gone); }},
        {"the oldest settle one by one", [](Accepted& a, uint64_t step) { a.befall(step + 1, Fate::settled); }},
        {"links behind the oldest go one by one", [](Accepted& a, uint64_t step) { a.befall(step + 2, Fate::gone); }},
        {"all but the oldest go at once",
         [](Accepted& a, uint64_t step)
         {
             for (uint64_t id = 2; step == 0 && id <= kCrowd; ++id)
                 a.befall(id, Fate::gone);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Accepted accepted;
        for (uint64_t i = 0; i < kCrowd; ++i)
            accepted.accept();
        for (uint64_t step = 0; step < kAccepts; ++step)
        {
            c.between(accepted, step);
            ASSERT_EQ(accepted.firstSettingUp(), accepted.oldest().id) << "step " << step;
            accepted.accept();
            ASSERT_LE(accepted.list.size(), 2 * accepted.inTable() + LinksSettingUp::kSweepSlack + 1)
                << "step " << step;
        }
        EXPECT_LE(accepted.asked, kAccepts + 2 * (kCrowd + kAccepts));
    }
}

} // namespace
