// Connection points: an event source's points, their enumerators, firing to
// the advised sinks, and advising a source by its events' interface.
#include "platform/com.h"

namespace win {

using nelvik::Raise;
using nelvik::RuntimeError;

// ---- Connection points ------------------------------------------------------

namespace {

// A snapshot enumerator over items of type Item (IConnectionPoint* or
// CONNECTDATA), as the enumeration interfaces hand them out.
template <class IEnum, class Item>
class Enumerator final : public ComObject<IEnum> {
 public:
  explicit Enumerator(std::vector<Item> items) : items_(std::move(items)) {
    for (auto& i : items_) Ref(i)->AddRef();
  }
  ~Enumerator() override {
    for (auto& i : items_) Ref(i)->Release();
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG n, Item* out, ULONG* fetched) override {
    if (!out || (n != 1 && !fetched)) return E_POINTER;
    ULONG got = 0;
    for (; got < n && pos_ < items_.size(); ++got, ++pos_) {
      out[got] = items_[pos_];
      Ref(out[got])->AddRef();
    }
    if (fetched) *fetched = got;
    return got == n ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG n) override {
    size_t left = items_.size() - pos_;
    pos_ += n < left ? n : left;
    return n <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnum** out) override {
    if (!out) return E_POINTER;
    auto c = MakeCom<Enumerator>(items_);
    c->pos_ = pos_;
    *out = c.Detach();
    return S_OK;
  }

 private:
  static IUnknown* Ref(IConnectionPoint* p) { return p; }
  static IUnknown* Ref(const CONNECTDATA& d) { return d.pUnk; }
  std::vector<Item> items_;
  size_t pos_ = 0;
};

}  // namespace

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (SameGuid(riid, IidOf<IUnknown>()) || SameGuid(riid, IidOf<IConnectionPoint>())) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = events_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  *out = container_;
  container_->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!sink) return E_POINTER;
  if (closed_) return CONNECT_E_CANNOTCONNECT;
  ComPtr<IDispatch> s;
  if (FAILED(sink->QueryInterface(events_, s.put_void())) || !s) return CONNECT_E_CANNOTCONNECT;
  *cookie = ++last_cookie_;
  sinks_.push_back({*cookie, std::move(s)});
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it)
    if (it->cookie == cookie) {
      Entry gone = std::move(*it);  // released after the list is consistent again
      sinks_.erase(it);
      return S_OK;
    }
  return CONNECT_E_NOCONNECTION;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** out) {
  if (!out) return E_POINTER;
  std::vector<CONNECTDATA> items;
  for (auto& e : sinks_) items.push_back(CONNECTDATA{e.sink.get(), e.cookie});
  *out = MakeCom<Enumerator<IEnumConnections, CONNECTDATA>>(std::move(items)).Detach();
  return S_OK;
}

bool ConnectionPoint::Contains(DWORD cookie) const {
  for (auto& e : sinks_)
    if (e.cookie == cookie) return true;
  return false;
}

HRESULT ConnectionPoint::Fire(DISPID id, std::initializer_list<Variant> args) {
  // The callee sees the arguments last to first; it reads them, it does not
  // own them (the list does).
  std::vector<VARIANT> reversed;
  reversed.reserve(args.size());
  for (auto it = args.end(); it != args.begin();) reversed.push_back((--it)->var());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  // A sink may let go of the last reference to the source meanwhile.
  ComPtr<IConnectionPointContainer> keep(container_);
  std::vector<Entry> now = sinks_;
  for (auto& e : now) {
    if (!Contains(e.cookie)) continue;
    EXCEPINFO ex{};
    UINT arg_error = 0;
    HRESULT hr = e.sink->Invoke(id, kNullIid, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                nullptr, &ex, &arg_error);
    if (hr == DISP_E_EXCEPTION) {
      try {
        ThrowExcepInfo(ex);
      } catch (...) {
        return SetErrorInfoFrom(nelvik::CurrentError());
      }
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

void ConnectionPoint::Close() {
  closed_ = true;
  std::vector<Entry> gone = std::move(sinks_);
  sinks_.clear();
}

HRESULT FindConnectionPointIn(std::initializer_list<ConnectionPoint*> points, REFIID riid,
                              IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (ConnectionPoint* p : points)
    if (SameGuid(p->events(), riid)) {
      *out = p;
      p->AddRef();
      return S_OK;
    }
  return CONNECT_E_NOCONNECTION;
}

HRESULT EnumConnectionPointsOf(std::initializer_list<ConnectionPoint*> points,
                               IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  std::vector<IConnectionPoint*> items(points.begin(), points.end());
  *out = MakeCom<Enumerator<IEnumConnectionPoints, IConnectionPoint*>>(std::move(items)).Detach();
  return S_OK;
}

HRESULT Advise(IUnknown* source, REFIID events, IUnknown* sink, DWORD* cookie) {
  if (!source || !cookie) return E_POINTER;
  ComPtr<IConnectionPointContainer> container = QueryAs<IConnectionPointContainer>(source);
  if (!container) return CONNECT_E_NOCONNECTION;
  ComPtr<IConnectionPoint> point;
  HRESULT hr = container->FindConnectionPoint(events, point.put());
  if (FAILED(hr)) return hr;
  return point->Advise(sink, cookie);
}

HRESULT Unadvise(IUnknown* source, REFIID events, DWORD cookie) {
  if (!source) return E_POINTER;
  ComPtr<IConnectionPointContainer> container = QueryAs<IConnectionPointContainer>(source);
  if (!container) return CONNECT_E_NOCONNECTION;
  ComPtr<IConnectionPoint> point;
  HRESULT hr = container->FindConnectionPoint(events, point.put());
  if (FAILED(hr)) return hr;
  return point->Unadvise(cookie);
}

}  // namespace win
