/*
 * Checks key lookup over an array of key and value pairs in both of its modes: a scan from the
 * front, and bisection once the ordered flag is set. A dict only points at its items, so tests
 * compare item addresses where it matters which entry was found, as with duplicate keys. The last
 * test sorts items with the library's own comparison and then bisects the result.
 */
#include "kel/utils/dict.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(KelDict, UnorderedFindsFirstOfDuplicatesAndTreatsAbsentValueAsMissing) {
    const kel_dict_item items[] = {
        {"audio.rate", "44100"},
        {"audio.format", nullptr},
        {"audio.rate", "48000"},
        {"b", "1"},
        {"a", "2"},
        {"", "empty key"},
    };
    const kel_dict dict = KEL_DICT_INIT_ARRAY(items);

    EXPECT_EQ(kel_dict_lookup_item(&dict, "audio.rate"), &items[0]);
    EXPECT_STREQ(kel_dict_lookup(&dict, "audio.rate"), "44100");
    // unordered items are scanned whatever their order
    EXPECT_EQ(kel_dict_lookup_item(&dict, "a"), &items[4]);
    EXPECT_EQ(kel_dict_lookup_item(&dict, ""), &items[5]);

    // present item with absent value: the item is found, the value is not
    EXPECT_EQ(kel_dict_lookup_item(&dict, "audio.format"), &items[1]);
    EXPECT_EQ(kel_dict_lookup(&dict, "audio.format"), nullptr);

    // Near misses such as a prefix, a trailing space or another case must fail, so keys have to
    // match whole and exactly.
    for (const char *key : {"audio", "audio.rate ", "Audio.rate", "c", "ab"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(kel_dict_lookup_item(&dict, key), nullptr);
        EXPECT_EQ(kel_dict_lookup(&dict, key), nullptr);
    }
}

TEST(KelDict, NoItemsFindsNothing) {
    for (uint32_t flags : {0u, KEL_DICT_FLAG_ORDERED}) {
        const kel_dict dict = {flags, 0, nullptr}; // items must not be touched
        EXPECT_EQ(kel_dict_lookup_item(&dict, "a"), nullptr);
        EXPECT_EQ(kel_dict_lookup(&dict, ""), nullptr);
    }
}

// Every size from 1 to 17 covers odd and even bisection paths; each key must
// be found at its own index, and each gap before, between and after the keys
// must miss.
TEST(KelDict, OrderedBisectionFindsEveryKeyAndMissesEveryGap) {
    for (uint32_t n = 1; n <= 17; n++) {
        std::vector<std::string> keys;
        // Starting at 10 keeps the keys at two digits, up to k42 when n is 17, so text order
        // equals number order, as bisection needs.
        for (uint32_t i = 0; i < n; i++)
            keys.push_back("k" + std::to_string(10 + 2 * i)); // k10, k12, ...
        // Filled only once keys is complete: the items borrow c_str() pointers, which a later
        // push_back could leave dangling by moving the strings.
        std::vector<kel_dict_item> items;
        for (const auto &k : keys)
            items.push_back({k.c_str(), k.c_str()});
        const kel_dict dict = {KEL_DICT_FLAG_ORDERED, n, items.data()};

        for (uint32_t i = 0; i < n; i++) {
            SCOPED_TRACE(keys[i] + " of " + std::to_string(n));
            EXPECT_EQ(kel_dict_lookup_item(&dict, keys[i].c_str()), &items[i]);
            // Odd numbers fall between the even keys: with n at 3 the gaps are k11, k13 and k15,
            // the last lying past the final key k14.
            std::string gap = "k" + std::to_string(11 + 2 * i);
            EXPECT_EQ(kel_dict_lookup_item(&dict, gap.c_str()), nullptr) << gap;
        }
        EXPECT_EQ(kel_dict_lookup_item(&dict, "a"), nullptr);
        EXPECT_EQ(kel_dict_lookup_item(&dict, "k"), nullptr);
        EXPECT_EQ(kel_dict_lookup_item(&dict, "z"), nullptr);
    }
}

TEST(KelDict, OrderedFlagMeansBisectionOnly) {
    // Not really ascending: a linear scan would find "a", bisection does not.
    const kel_dict_item items[] = {{"m", "1"}, {"z", "2"}, {"a", "3"}};
    kel_dict dict = KEL_DICT_INIT_ARRAY(items);
    EXPECT_EQ(kel_dict_lookup_item(&dict, "a"), &items[2]);
    dict.flags = KEL_DICT_FLAG_ORDERED;
    // The middle of three items is "z"; "a" sorts before it, so the search goes left, meets only
    // "m" and never reaches index 2.
    EXPECT_EQ(kel_dict_lookup_item(&dict, "a"), nullptr);
    EXPECT_EQ(kel_dict_lookup_item(&dict, "m"), &items[0]);
}

TEST(KelDict, ItemCompareSortsForBisection) {
    kel_dict_item items[] = {{"audio.rate", "1"},     {"audio.channels", "2"}, {"Z", "3"},
                             {"audio.position", "4"}, {"audio.format", "5"},   {"", "6"}};
    EXPECT_LT(kel_dict_item_compare(&items[1], &items[0]), 0);
    EXPECT_GT(kel_dict_item_compare(&items[0], &items[1]), 0);
    EXPECT_EQ(kel_dict_item_compare(&items[0], &items[0]), 0);

    // Sort and bisection must agree on one order: the empty key comes first, and "Z" precedes
    // "audio" because its byte value is lower.
    qsort(items, KEL_N_ELEMENTS(items), sizeof(items[0]), kel_dict_item_compare);
    const kel_dict dict = {KEL_DICT_FLAG_ORDERED, (uint32_t)KEL_N_ELEMENTS(items), items};
    for (const char *key :
         {"", "Z", "audio.channels", "audio.format", "audio.position", "audio.rate"}) {
        SCOPED_TRACE(key);
        const kel_dict_item *it = kel_dict_lookup_item(&dict, key);
        ASSERT_NE(it, nullptr);
        EXPECT_STREQ(it->key, key);
    }
}

} // namespace
