#pragma once
// The multi-listen server: TCustomMultiListenWSocketServer adds extra
// listening sockets (MultiListenSockets) to the listening server of
// wsocket_client_list.h, all feeding the same client list; MultiListen,
// MultiListenEx and MultiClose start and stop all of them. TWSocketServer is
// the class applications use.

#include "net/wsocket_client_list.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TCustomMultiListenWSocketServer;

// One extra listening socket of a multi-listen server.
class TWSocketMultiListenItem
{
public:
    static constexpr int kDefaultListenBacklog = 15;

    explicit TWSocketMultiListenItem(TCustomMultiListenWSocketServer& server);
    ~TWSocketMultiListenItem();
    TWSocketMultiListenItem(const TWSocketMultiListenItem&) = delete;
    TWSocketMultiListenItem& operator=(const TWSocketMultiListenItem&) = delete;

    const std::string& Addr() const { return FAddr; }
    // Trimmed; the family follows the text as it does on a socket.
    void SetAddr(std::string_view value);
    const std::string& Port() const { return FPort; }
    void SetPort(std::string_view value);
    int ListenBacklog() const { return FListenBacklog; }
    void SetListenBacklog(int value) { FListenBacklog = value; }
    TSocketFamily SocketFamily() const { return FSocketFamily; }
    void SetSocketFamily(TSocketFamily value);

    // The bound address as text.
    std::string AddrResolved() const;
    TSocket HSocket() const { return FHSocket.Get(); }
    int LastError() const { return FLastError; }
    bool Paused() const { return FPaused; }
    int PortNum() const { return FPortNum; }
    TSocketState State() const { return FState; }
    std::uint32_t SelectEvent() const { return FSelectEvent; }
    const std::string& BindPort() const { return FBindPort; }

    void Listen();
    void Close();
    void Pause();
    void Resume();
    TCustomMultiListenWSocketServer& OwnerServer() const { return *FServer; }
    [[nodiscard]] bool SetAddressListChangeNotification();
    [[nodiscard]] bool SetRoutingInterfaceChangeNotification();

private:
    friend class TCustomMultiListenWSocketServer;

    // Back to no handle, closed, not paused, nothing bound.
    void Reset();

    TCustomMultiListenWSocketServer* FServer;
    std::string FAddr;
    TSocketHandle FHSocket;
    int FListenBacklog = kDefaultListenBacklog;
    std::string FPort;
    TSocketFamily FSocketFamily = TSocketFamily::sfIPv4;
    TSocketFamily FOldSocketFamily = TSocketFamily::sfIPv4;
    TSocketState FState = TSocketState::wsClosed;
    int FPortNum = 0;
    int FLastError = 0;
    bool FCloseInvoked = false;
    bool FPaused = false;
    bool FAcceptSuspended = false;
    std::uint32_t FSelectEvent = 0;
    std::string FBindPort;
    sockaddr_storage Fsin{};
};

// The extra listening sockets of a server, in the order they were added.
class TWSocketMultiListenCollection
{
public:
    explicit TWSocketMultiListenCollection(TCustomMultiListenWSocketServer& owner);
    TWSocketMultiListenCollection(const TWSocketMultiListenCollection&) = delete;
    TWSocketMultiListenCollection& operator=(const TWSocketMultiListenCollection&) = delete;

    TWSocketMultiListenItem& Add();
    TWSocketMultiListenItem& Insert(int index);
    // Closes the item's handle and frees it.
    void Delete(int index);
    void Clear();
    int Count() const { return static_cast<int>(FItems.size()); }
    TWSocketMultiListenItem& Items(int index) const
    {
        return *FItems.at(static_cast<std::size_t>(index));
    }
    // -1 / null when no item has that handle.
    int FindItemIndex(TSocket hSocket) const;
    TWSocketMultiListenItem* FindItemHandle(TSocket hSocket) const;
    // The index of an item, -1 when it is not in the collection.
    int FindItemID(const TWSocketMultiListenItem& item) const;
    TCustomMultiListenWSocketServer& Owner() const { return *FOwner; }

private:
    TCustomMultiListenWSocketServer* FOwner;
    std::vector<std::unique_ptr<TWSocketMultiListenItem>> FItems;
};

class TCustomMultiListenWSocketServer : public TCustomWSocketServer
{
public:
    explicit TCustomMultiListenWSocketServer(TComponent* owner = nullptr);
    ~TCustomMultiListenWSocketServer() override;

    TWSocketMultiListenCollection& MultiListenSockets() { return *FMultiListenSockets; }
    // -1 while the main socket's notification, listen or close is handled,
    // otherwise the index of the extra socket concerned.
    int MultiListenIndex() const { return FMultiListenIndex; }

    // Listens on the main socket and every extra socket that is not
    // listening yet; the first error raises.
    virtual void MultiListen();
    // The same, trying every socket; the failures come back as text, one
    // "Socket N Listen Failed: ..." line each, joined by CR LF.
    virtual void MultiListenEx(std::string& errors);
    virtual void MultiClose();
    // The main socket and every extra socket are listening.
    bool ListenAllOK() const;
    // One "Socket N State: ..." line per listening socket, each ending in CR LF.
    std::string ListenStates() const;

    TSocket Accept() override;
    void Close() override;
    void Listen() override;
    void ThreadAttach() override;
    void ThreadDetach() override;

    virtual void ListenItem(TWSocketMultiListenItem& item);
    virtual void CloseItem(TWSocketMultiListenItem& item);
    virtual void PauseItem(TWSocketMultiListenItem& item);
    virtual void ResumeItem(TWSocketMultiListenItem& item);
    virtual void SetItemAddr(TWSocketMultiListenItem& item, std::string_view value);

protected:
    virtual void ItemFdClose(TWSocketMultiListenItem& item, std::uint16_t errCode);
    // Builds the "Listening socket index #..." error of an extra socket and
    // raises it through the socket's reporting path.
    virtual void ReportItemError(TWSocketMultiListenItem& item, std::string_view func,
                                 std::string_view friendlyMsg = {}, int errCode = 0);

    void HandleAsyncSelect(TMessage& msg) override;
    void SuspendAccepting() override;
    void ResumeAccepting() override;

private:
    friend class TWSocketMultiListenItem;

    std::unique_ptr<TWSocketMultiListenCollection> FMultiListenSockets;
    int FMultiListenIndex = -1;
    bool FDestroyingItems = false;
};

// The listening server applications use.
class TWSocketServer : public TCustomMultiListenWSocketServer
{
public:
    explicit TWSocketServer(TComponent* owner = nullptr);
    ~TWSocketServer() override;
};
