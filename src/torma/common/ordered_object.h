#pragma once
// The object type of the code base's JSON values: entries kept in insertion order, as
// nlohmann::ordered_map keeps them, but in pairs whose key is not const. A pair with a const key
// cannot be moved, so a vector of them copies every entry (each value with its whole sub-tree)
// whenever it grows or closes a gap; here growing and erasing move the entries. A large object
// also keeps an index from key hashes to places, so that finding a key (and so adding one with
// operator[]) does not scan every entry: building an object entry by entry is linear in its
// size at every level.
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace torma::common {

// The interface basic_json asks of its ObjectType, with the meaning ordered_map gives it: a new
// key goes at the end, an existing key keeps its place (and emplace/insert leave its value
// alone), erase closes the gap keeping the order of the rest.
// The comparator and allocator basic_json passes are for pairs with a const key; the comparator
// is not used (equality decides, as in ordered_map) and the allocator is rebound.
// The index holds (hash of key, place) for every entry, or is empty, and an empty index means
// lookups scan. It is built when an entry is added to an object of more than INDEX_FROM
// entries, kept by every addition made through this type (which hides the vector's own
// changing members), dropped by erasure, and copied and moved with the entries. Lookups only
// read it, so concurrent lookups stay free of writes. Keys are never changed in place through
// an iterator.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct OrderedObject
    : std::vector<std::pair<Key, T>,
                  typename std::allocator_traits<Allocator>::template rebind_alloc<std::pair<Key, T>>> {
  using key_type = Key;
  using mapped_type = T;
  using allocator_type =
      typename std::allocator_traits<Allocator>::template rebind_alloc<std::pair<Key, T>>;
  using Container = std::vector<std::pair<Key, T>, allocator_type>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  OrderedObject() noexcept(noexcept(Container())) : Container{} {}
  explicit OrderedObject(const allocator_type& alloc) noexcept(noexcept(Container(alloc)))
      : Container{alloc} {}
  template <class It>
  OrderedObject(It first, It last, const allocator_type& alloc = allocator_type())
      : Container{first, last, alloc} {
    reindex();
  }
  OrderedObject(std::initializer_list<value_type> init, const allocator_type& alloc = allocator_type())
      : Container{init, alloc} {
    reindex();
  }

  static constexpr size_type INDEX_FROM = 16;

 private:
  std::unordered_multimap<std::size_t, size_type> index_;

  static std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

  const value_type& entry(size_type place) const { return *(this->begin() + static_cast<std::ptrdiff_t>(place)); }

  // Without memory for the index, it stays empty and lookups scan (an empty index always means
  // a scan, which is always right).
  void reindex() noexcept {
    index_.clear();
    if (this->size() <= INDEX_FROM) return;
    try {
      index_.reserve(this->size());
      for (size_type place = 0; place < this->size(); ++place) index_.emplace(hash_of(entry(place).first), place);
    } catch (...) {
      index_.clear();
    }
  }

  // After one entry was added at the end.
  void appended() noexcept {
    if (this->size() <= INDEX_FROM) return;
    if (index_.empty()) return reindex();
    try {
      index_.emplace(hash_of(this->back().first), this->size() - 1);
    } catch (...) {
      index_.clear();
    }
  }

  // Lookup with other key types (a string_view, a char array) only where ordered_map allows it.
  template <class KeyType>
  using if_key = std::enable_if_t<
      nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int>;

  template <class K>
  const_iterator locate(const K& key) const {
    if (index_.empty()) {
      return std::find_if(this->begin(), this->end(),
                          [&](const value_type& e) { return key_compare{}(e.first, key); });
    }
    const std::string_view text(key);
    for (auto [at, last] = index_.equal_range(hash_of(text)); at != last; ++at) {
      if (key_compare{}(entry(at->second).first, text)) {
        return this->begin() + static_cast<std::ptrdiff_t>(at->second);
      }
    }
    return this->end();
  }
  template <class K>
  iterator locate(const K& key) {
    return this->begin() + (std::as_const(*this).locate(key) - this->cbegin());
  }

  template <class K>
  std::pair<iterator, bool> emplace_new(K&& key, T&& t) {
    // Moving the entries on growth is the point of the type (checked here, where T is complete).
    static_assert(std::is_nothrow_move_constructible_v<value_type>);
    const auto it = locate(key);
    if (it != this->end()) return {it, false};
    Container::emplace_back(std::forward<K>(key), std::forward<T>(t));
    appended();
    return {std::prev(this->end()), true};
  }

  template <class K>
  T& at_key(const K& key) {
    const auto it = locate(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at_key(const K& key) const {
    const auto it = locate(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K>
  size_type erase_key(const K& key) {
    const auto it = locate(key);
    if (it == this->end()) return 0;
    erase(it);
    return 1;
  }

 public:
  std::pair<iterator, bool> emplace(const key_type& key, T&& t) { return emplace_new(key, std::move(t)); }
  std::pair<iterator, bool> emplace(key_type&& key, T&& t) { return emplace_new(std::move(key), std::move(t)); }
  template <class KeyType, if_key<KeyType> = 0>
  std::pair<iterator, bool> emplace(KeyType&& key, T&& t) {
    return emplace_new(std::forward<KeyType>(key), std::move(t));
  }

  T& operator[](const key_type& key) { return emplace(key, T{}).first->second; }
  T& operator[](key_type&& key) { return emplace(std::move(key), T{}).first->second; }
  template <class KeyType, if_key<KeyType> = 0>
  T& operator[](KeyType&& key) {
    return emplace(std::forward<KeyType>(key), T{}).first->second;
  }
  const T& operator[](const key_type& key) const { return at_key(key); }
  template <class KeyType, if_key<KeyType> = 0>
  const T& operator[](KeyType&& key) const {
    return at_key(key);
  }

  T& at(const key_type& key) { return at_key(key); }
  template <class KeyType, if_key<KeyType> = 0>
  T& at(KeyType&& key) {
    return at_key(key);
  }
  const T& at(const key_type& key) const { return at_key(key); }
  template <class KeyType, if_key<KeyType> = 0>
  const T& at(KeyType&& key) const {
    return at_key(key);
  }

  size_type erase(const key_type& key) { return erase_key(key); }
  template <class KeyType, if_key<KeyType> = 0>
  size_type erase(KeyType&& key) {
    return erase_key(key);
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    const auto from = static_cast<size_type>(first - this->begin());
    const auto count = static_cast<size_type>(last - first);
    Container::erase(first, last);
    // The places after the gap have moved: the index goes, and comes back with the next entry
    // added (lookups scan until then, so a run of erasures costs what it costs without one).
    if (count > 0) index_.clear();
    return this->begin() + static_cast<std::ptrdiff_t>(from);
  }

  size_type count(const key_type& key) const { return locate(key) == this->end() ? 0 : 1; }
  template <class KeyType, if_key<KeyType> = 0>
  size_type count(KeyType&& key) const {
    return locate(key) == this->end() ? 0 : 1;
  }

  iterator find(const key_type& key) { return locate(key); }
  template <class KeyType, if_key<KeyType> = 0>
  iterator find(KeyType&& key) {
    return locate(key);
  }
  const_iterator find(const key_type& key) const { return locate(key); }
  template <class KeyType, if_key<KeyType> = 0>
  const_iterator find(KeyType&& key) const {
    return locate(key);
  }

  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(std::move(value.first), std::move(value.second));
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    const auto it = locate(value.first);
    if (it != this->end()) return {it, false};
    Container::push_back(value);
    appended();
    return {std::prev(this->end()), true};
  }
  template <class InputIt,
            class = std::enable_if_t<std::is_convertible_v<
                typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

  // The vector's own changes, keeping the index. emplace_back and push_back add an entry at the
  // end without looking for its key: the caller knows it is new.
  template <class... Args>
  value_type& emplace_back(Args&&... args) {
    Container::emplace_back(std::forward<Args>(args)...);
    appended();
    return this->back();
  }
  void push_back(const value_type& value) { emplace_back(value); }
  void push_back(value_type&& value) { emplace_back(std::move(value)); }
  void pop_back() { erase(std::prev(this->end())); }
  void clear() noexcept {
    Container::clear();
    index_.clear();
  }
  void resize(size_type n) {
    Container::resize(n);
    reindex();
  }
  void swap(OrderedObject& other) noexcept {
    Container::swap(other);
    index_.swap(other.index_);
  }
  template <class... Args>
  void assign(Args&&... args) {
    Container::assign(std::forward<Args>(args)...);
    reindex();
  }
};

}  // namespace torma::common
