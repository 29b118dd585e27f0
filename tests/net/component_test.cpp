/*
 * Checks ownership and notifications of TComponent through TProbe, which records every
 * Notification it receives and logs its own destruction. A component given an owner at
 * construction registers with it, and the owner hears opInsert and then opRemove. Own hands the
 * owner a unique_ptr, and the owner destroys what it owns, latest first, when it goes.
 * FreeNotification links two components so that each hears when the other is destroyed.
 */
#include "net/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Records the notifications it receives and, on destruction, its name in a
// shared log.
class TProbe : public TComponent
{
public:
    TProbe(TComponent* owner, std::string name, std::vector<std::string>* log = nullptr)
        : TComponent(owner), FName(std::move(name)), FLog(log)
    {
    }
    ~TProbe() override
    {
        if (FLog != nullptr)
            FLog->push_back("destroyed " + FName);
    }

    std::vector<std::pair<TComponent*, TOperation>> Notes;

protected:
    // Only the address and the operation are kept; the component may already be gone when the test
    // checks them.
    void Notification(TComponent& component, TOperation operation) override
    {
        Notes.emplace_back(&component, operation);
    }

private:
    std::string FName;
    std::vector<std::string>* FLog;
};

} // namespace

TEST(TComponent, OwnerHearsInsertAndRemove)
{
    TProbe owner(nullptr, "owner");
    TComponent* childAddress;
    {
        // Passing the owner to the constructor registers the child without handing over ownership:
        // the child still dies at the end of its own scope.
        TProbe child(&owner, "child");
        childAddress = &child;
        EXPECT_EQ(child.Owner(), &owner);
        ASSERT_EQ(owner.ComponentCount(), 1u);
        EXPECT_EQ(owner.Components(0), &child);
    }
    EXPECT_EQ(owner.ComponentCount(), 0u);
    ASSERT_EQ(owner.Notes.size(), 2u);
    EXPECT_EQ(owner.Notes[0], std::make_pair(childAddress, TOperation::opInsert));
    EXPECT_EQ(owner.Notes[1], std::make_pair(childAddress, TOperation::opRemove));
}

TEST(TComponent, OwnerDestroysWhatItOwnsLatestFirst)
{
    std::vector<std::string> log;
    {
        TProbe owner(nullptr, "owner", &log);
        owner.Own(std::make_unique<TProbe>(&owner, "first", &log));
        TProbe& second = owner.Own(std::make_unique<TProbe>(&owner, "second", &log));
        EXPECT_TRUE(owner.Owns(second));
        EXPECT_EQ(owner.ComponentCount(), 2u);
    }
    // The owner's own destructor body logs first, and what it owns is destroyed afterwards, the
    // latest first.
    EXPECT_EQ(log,
              (std::vector<std::string>{"destroyed owner", "destroyed second", "destroyed first"}));
}

TEST(TComponent, FreeComponentDestroysAnOwnedComponentEarly)
{
    std::vector<std::string> log;
    TProbe owner(nullptr, "owner", &log);
    TProbe& child = owner.Own(std::make_unique<TProbe>(&owner, "child", &log));
    TProbe bystander(&owner, "bystander");

    // A registered but not owned component is left alone; only owned ones are destroyed by
    // FreeComponent.
    owner.FreeComponent(bystander); // not owned: nothing happens
    EXPECT_EQ(owner.ComponentCount(), 2u);
    owner.FreeComponent(child);
    EXPECT_EQ(log, std::vector<std::string>{"destroyed child"});
    EXPECT_EQ(owner.ComponentCount(), 1u);
}

TEST(TComponent, OwnMovesAComponentFromAnotherOwner)
{
    TProbe first(nullptr, "first");
    auto child = std::make_unique<TProbe>(&first, "child");
    TProbe* address = child.get();
    {
        TProbe second(nullptr, "second");
        // Own takes a component from its former owner, which hears opRemove, and makes the new
        // owner responsible for it.
        second.Own(std::move(child));
        EXPECT_EQ(address->Owner(), &second);
        EXPECT_EQ(first.ComponentCount(), 0u);
        EXPECT_EQ(first.Notes.back(), std::make_pair<TComponent*>(address, TOperation::opRemove));
    }
}

TEST(TComponent, ARegisteredComponentThatOutlivesItsOwnerLosesIt)
{
    // The owner's storage outlives the owner, so its address can still be
    // compared with the one the notification carried.
    std::optional<TProbe> owner;
    owner.emplace(nullptr, "owner");
    TComponent* ownerAddress = &*owner;
    TProbe survivor(ownerAddress, "survivor");
    owner.reset();
    EXPECT_EQ(survivor.Owner(), nullptr);
    ASSERT_EQ(survivor.Notes.size(), 1u);
    EXPECT_EQ(survivor.Notes[0], std::make_pair(ownerAddress, TOperation::opRemove));
}

TEST(TComponent, FreeNotificationWorksBothWaysAndCanBeRemoved)
{
    TProbe watcher(nullptr, "watcher");
    TComponent* watchedAddress;
    {
        TProbe watched(nullptr, "watched");
        watchedAddress = &watched;
        watched.FreeNotification(watcher);
        // A repeated FreeNotification adds no second link, so the watcher hears of the destruction
        // once.
        watched.FreeNotification(watcher); // once is enough
    }
    ASSERT_EQ(watcher.Notes.size(), 1u);
    EXPECT_EQ(watcher.Notes[0], std::make_pair(watchedAddress, TOperation::opRemove));

    {
        TProbe other(nullptr, "other");
        other.FreeNotification(watcher);
        // RemoveFreeNotification undoes the link, so the destruction of other goes unheard.
        other.RemoveFreeNotification(watcher);
    }
    EXPECT_EQ(watcher.Notes.size(), 1u);

    // The watcher going first unlinks itself: the other side must not
    // notify a destroyed component later.
    TProbe lasting(nullptr, "lasting");
    {
        TProbe shortLived(nullptr, "short");
        lasting.FreeNotification(shortLived);
    }
    // Registered from the other side, the link still reports one removal to lasting when
    // shortLived goes.
    EXPECT_EQ(lasting.Notes.size(), 1u);
}
