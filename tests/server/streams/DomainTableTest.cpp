/*
 * Exercises the interning of domain names into numeric ids and the decision whether a far end's
 * domain is accepted. Configuring a table sets its own domain and the allowed and blocked names,
 * and the check then answers from them without adding names. The tests work on fresh tables, so an
 * expected id follows from counting the distinct names interned so far.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "server/streams/DomainTable.h"

namespace
{

TEST(DomainTable, NamesAreInternedCaseBlindInOrderOfFirstUse)
{
    DomainTable table;
    EXPECT_EQ(DomainTable::kNoDomain, table.internDomain(""));
    EXPECT_EQ(1u, table.internDomain("north.example"));
    EXPECT_EQ(2u, table.internDomain("south"));
    EXPECT_EQ(1u, table.internDomain("NORTH.Example"));
    EXPECT_EQ(3u, table.internDomain("east"));
}

TEST(DomainTable, FarEndDomainsAreCheckedOnlyWhenAnOwnDomainIsSet)
{
    struct Case
    {
        const char* own;
        std::vector<std::string> allowed;
        std::vector<std::string> blocked;
        const char* farEnd;
        bool accepted;
    };
    // With an empty own domain even the blocked "evil" passes. Once "home" is set, a nameless far
    // end is refused, and a block beats both the allowed list and the own domain itself.
    const Case cases[] = {
        {"", {}, {}, "", true},
        {"", {}, {"evil"}, "evil", true},
        {"home", {}, {}, "", false},
        {"home", {}, {}, "HOME", true},
        {"home", {}, {}, "elsewhere", false},
        {"home", {"", "friend"}, {}, "Friend", true},
        {"home", {"friend"}, {"friend"}, "friend", false},
        {"home", {}, {"home"}, "home", false},
    };
    for (const Case& c : cases)
    {
        DomainTable table;
        table.configure(c.own, c.allowed, c.blocked);
        EXPECT_EQ(c.accepted, table.isFarEndDomainAllowed(c.farEnd)) << c.own << " / " << c.farEnd;
        EXPECT_EQ(table.internDomain(c.own), table.getOwnDomain());
    }
}

// A refused far end must not leave its name behind for good.
TEST(DomainTable, CheckingAFarEndDomainInternsNothing)
{
    DomainTable table;
    table.configure("home", {"friend"}, {});
    // "friend" was the last name interned, so asking again returns its existing id, and one more
    // is the id the next new name must get if the checks add nothing.
    const DomainId next = table.internDomain("friend") + 1;
    EXPECT_FALSE(table.isFarEndDomainAllowed("stranger"));
    EXPECT_FALSE(table.isFarEndDomainAllowed(std::string(DomainTable::kMaxDomainNameLength + 1, 's')));
    EXPECT_TRUE(table.isFarEndDomainAllowed("FRIEND"));
    EXPECT_EQ(next, table.internDomain("newcomer"));
}

TEST(DomainTable, ReconfiguringReplacesTheSets)
{
    DomainTable table;
    table.configure("home", {"friend"}, {});
    EXPECT_TRUE(table.isFarEndDomainAllowed("friend"));
    table.configure("home", {}, {"friend"});
    EXPECT_FALSE(table.isFarEndDomainAllowed("friend"));
    EXPECT_TRUE(table.isFarEndDomainAllowed("home"));
}

TEST(DomainTable, ConcurrentInterningGivesEachNameOneId)
{
    DomainTable table;
    table.configure("home", {}, {});
    std::vector<std::thread> threads;
    // The outer vector has its final size before a thread starts and each thread appends only to
    // its own inner vector, so the results need no lock.
    std::vector<std::vector<DomainId>> seen(4);
    for (size_t t = 0; t < seen.size(); ++t)
    {
        threads.emplace_back(
            [&table, &seen, t]()
            {
                for (int i = 0; i < 200; ++i)
                {
                    seen[t].push_back(table.internDomain("d" + std::to_string(i)));
                    table.isFarEndDomainAllowed("d" + std::to_string(i));
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 1; t < seen.size(); ++t)
        EXPECT_EQ(seen[0], seen[t]);
    // "home" holds id 1 and the shared names d0 to d199 take 2 to 201, which leaves 202. A name
    // interned twice in a race would push this higher.
    EXPECT_EQ(202u, table.internDomain("one more"));
}

} // namespace
