/*
 * Checks what removing a hook does to the list it is linked in and to the hook itself. The fixture
 * links three hooks and gives them a callback that writes to a shared log, so a test can compare
 * the remaining chain with the callbacks that ran. Setup clears that log before it rebuilds the
 * list.
 */
#include "kel/utils/hook.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<kel_hook *> removed_log;

void record_removed(kel_hook *hook) {
    removed_log.push_back(hook);
}

class KelHookRemove : public ::testing::Test {
  protected:
    void SetUp() override {
        removed_log.clear();
        kel_hook_list_init(&list);
        for (auto &h : hooks) {
            // Setup may run again over hooks that are still linked; wiping them works because the
            // list head was reset first, so nothing follows the old links.
            h = kel_hook{};
            h.removed = record_removed;
            kel_hook_list_append(&list, &h, &funcs, this);
        }
    }

    // The hooks still linked, walked forwards; the backward walk must agree.
    std::vector<kel_hook *> linked() const {
        std::vector<kel_hook *> fwd, bwd;
        // The head is a bare link with no hook around it, so the walk stops there and must not
        // convert it.
        for (kel_list *l = list.list.next; l != &list.list; l = l->next)
            fwd.push_back(KEL_CONTAINER_OF(l, kel_hook, link));
        for (kel_list *l = list.list.prev; l != &list.list; l = l->prev)
            bwd.insert(bwd.begin(), KEL_CONTAINER_OF(l, kel_hook, link));
        EXPECT_EQ(fwd, bwd);
        return fwd;
    }

    kel_hook_list list;
    kel_hook hooks[3];
    const int funcs = 0;
};

TEST_F(KelHookRemove, UnlinksLeavesOwnLinkAndCallsRemoved) {
    // Removes the middle, first and last hook in turn, rebuilding the list each time because the
    // previous pass left one unlinked.
    for (int which : {1, 0, 2}) {
        SetUp();
        SCOPED_TRACE(which);
        kel_hook *h = &hooks[which];
        const kel_list before = h->link;
        kel_hook_remove(h);

        std::vector<kel_hook *> expect;
        for (auto &o : hooks)
            if (&o != h) expect.push_back(&o);
        EXPECT_EQ(linked(), expect);
        EXPECT_EQ(h->link.next, before.next);
        EXPECT_EQ(h->link.prev, before.prev);
        EXPECT_EQ(removed_log, std::vector<kel_hook *>{h});
        EXPECT_EQ(h->cb.funcs, &funcs); // the registration itself is not cleared
    }
}

TEST_F(KelHookRemove, RemovingAllEmptiesTheList) {
    for (auto &h : hooks)
        kel_hook_remove(&h);
    EXPECT_TRUE(kel_hook_list_is_empty(&list));
    // An empty list is a head linked to itself in both directions.
    EXPECT_EQ(list.list.prev, &list.list);
    EXPECT_EQ(removed_log, (std::vector<kel_hook *>{&hooks[0], &hooks[1], &hooks[2]}));
}

TEST_F(KelHookRemove, NeverAddedHookIsHarmless) {
    kel_hook zero{};
    // A zeroed link has no neighbours to rewrite and there is no callback to run, so the hook must
    // stay as it was.
    kel_hook_remove(&zero);
    EXPECT_EQ(zero.link.next, nullptr);
    EXPECT_TRUE(removed_log.empty());

    // not linked, but with a callback: no unlinking, the callback still runs
    kel_hook loose{};
    loose.removed = record_removed;
    kel_hook_remove(&loose);
    EXPECT_EQ(removed_log, std::vector<kel_hook *>{&loose});
    EXPECT_EQ(linked().size(), 3u);
}

TEST_F(KelHookRemove, NoCallbackStillUnlinks) {
    hooks[1].removed = nullptr;
    kel_hook_remove(&hooks[1]);
    EXPECT_EQ(linked(), (std::vector<kel_hook *>{&hooks[0], &hooks[2]}));
    EXPECT_TRUE(removed_log.empty());
}

} // namespace
