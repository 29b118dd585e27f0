/*
 * Keeps two relations between components: registration with an owner, which only records
 * membership and sends Notification, and ownership through unique_ptrs in FOwned, which decides
 * lifetime. Free-notification links are stored on both sides, so either end can unlink itself. The
 * destructor tells linked components first, then destroys owned components and releases registered
 * ones, and finally unregisters itself from its own owner.
 */
#include "net/component.h"

#include <algorithm>
#include <utility>

TComponent::TComponent(TComponent* owner)
{
    if (owner != nullptr)
        owner->InsertComponent(*this);
}

TComponent::~TComponent()
{
    FDestroying = true;
    // Each link is erased from the other side before that component is notified, so it no longer
    // points back at this one.
    while (!FFreeNotifies.empty()) {
        TComponent* other = FFreeNotifies.back();
        FFreeNotifies.pop_back();
        std::erase(other->FFreeNotifies, this);
        other->Notification(*this, TOperation::opRemove);
    }
    DestroyComponents();
    if (FOwner != nullptr)
        FOwner->RemoveComponent(*this);
}

void TComponent::InsertComponent(TComponent& component)
{
    component.FOwner = this;
    FComponents.push_back(&component);
    Notification(component, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent& component)
{
    std::erase(FComponents, &component);
    component.FOwner = nullptr;
    Notification(component, TOperation::opRemove);
}

void TComponent::TakeOwnership(std::unique_ptr<TComponent> component)
{
    // A component already registered here is not inserted again, so it appears once in FComponents
    // and hears no second opInsert.
    if (component->FOwner != this) {
        if (component->FOwner != nullptr)
            component->FOwner->RemoveComponent(*component);
        InsertComponent(*component);
    }
    FOwned.push_back(std::move(component));
}

bool TComponent::Owns(const TComponent& component) const
{
    return std::ranges::any_of(FOwned,
                               [&](const auto& owned) { return owned.get() == &component; });
}

void TComponent::FreeComponent(TComponent& component)
{
    auto it =
        std::ranges::find_if(FOwned, [&](const auto& owned) { return owned.get() == &component; });
    if (it == FOwned.end())
        return;
    // Out of the list before it is destroyed: its destructor may free or own
    // other components of this owner.
    std::unique_ptr<TComponent> doomed = std::move(*it);
    FOwned.erase(it);
}

void TComponent::FreeNotification(TComponent& component)
{
    // Self-links and duplicates are ignored, so each pair is linked at most once.
    if (&component == this || std::ranges::find(FFreeNotifies, &component) != FFreeNotifies.end())
        return;
    FFreeNotifies.push_back(&component);
    component.FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent& component)
{
    std::erase(FFreeNotifies, &component);
    std::erase(component.FFreeNotifies, this);
}

void TComponent::Notification(TComponent&, TOperation) {}

void TComponent::DestroyComponents()
{
    while (!FOwned.empty()) {
        // Each owned component, latest first, is popped and then destroyed at the end of the
        // iteration. Its destructor unregisters it from FComponents, so the second loop sees only
        // components that live elsewhere.
        std::unique_ptr<TComponent> doomed = std::move(FOwned.back());
        FOwned.pop_back();
    }
    // What is left lives elsewhere (a unique_ptr that outlives this owner):
    // it only loses its owner.
    while (!FComponents.empty()) {
        TComponent* component = FComponents.back();
        FComponents.pop_back();
        component->FOwner = nullptr;
        component->Notification(*this, TOperation::opRemove);
    }
}
