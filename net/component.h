#pragma once
// TComponent: the ownership and notification base of every network component.
//
// A component built with an owner registers itself with that owner, and the
// owner hears of it through Notification(opInsert); when it goes away the
// owner hears Notification(opRemove). Registration never owns anything.
// Lifetime is held in one of two ways:
//   - the creator keeps the component in a std::unique_ptr (usually a member
//     or a container of the owner's own class), or
//   - the creator hands it over with owner.Own(std::move(ptr)); the owner then
//     destroys it together with itself, or earlier through FreeComponent.
// When an owner is destroyed, the components it owns are destroyed (the
// latest first); components that are only registered and still alive lose
// their owner and receive Notification(owner, opRemove) so they can drop any
// reference to it.
//
// FreeNotification links two components so that one is told
// (Notification(other, opRemove)) when the other is destroyed. Both removal
// notifications arrive from the destructor of the component going away: only
// its identity may be used then, never its virtual functions. Likewise
// opInsert arrives while the new component is still being built.

#include <cstddef>
#include <memory>
#include <vector>

enum class TOperation { opInsert, opRemove };

class TComponent
{
public:
    explicit TComponent(TComponent* owner = nullptr);
    virtual ~TComponent();
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    std::size_t ComponentCount() const { return FComponents.size(); }
    TComponent* Components(std::size_t index) const { return FComponents.at(index); }

    // Hands a component over to this owner, which destroys it with itself. A
    // component registered with another owner moves to this one.
    template <class T> T& Own(std::unique_ptr<T> component)
    {
        T& result = *component;
        TakeOwnership(std::unique_ptr<TComponent>(std::move(component)));
        return result;
    }
    // Whether this owner holds the component's lifetime (handed over with Own).
    bool Owns(const TComponent& component) const;
    // Destroys a component that this owner owns; does nothing for others.
    void FreeComponent(TComponent& component);

    // `component` is told (Notification(*this, opRemove)) when this component
    // is destroyed, and the other way round.
    void FreeNotification(TComponent& component);
    void RemoveFreeNotification(TComponent& component);

    bool Destroying() const { return FDestroying; }

protected:
    virtual void Notification(TComponent& component, TOperation operation);
    // Destroys the owned components and releases the registered ones. A
    // subclass calls it early in its destructor when its owned components
    // need the subclass still intact (timers need their owner's window).
    void DestroyComponents();

private:
    void TakeOwnership(std::unique_ptr<TComponent> component);
    void InsertComponent(TComponent& component);
    void RemoveComponent(TComponent& component);

    TComponent* FOwner = nullptr;
    std::vector<TComponent*> FComponents;            // registrations, in insertion order
    std::vector<std::unique_ptr<TComponent>> FOwned; // the lifetimes handed over with Own
    std::vector<TComponent*> FFreeNotifies;          // linked both ways
    bool FDestroying = false;
};
