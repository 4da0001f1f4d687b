#pragma once
// The object type of the code base's JSON values: entries kept in insertion order, as
// nlohmann::ordered_map keeps them, but in pairs whose key is not const. A pair with a const key
// cannot be moved, so a vector of them copies every entry (each value with its whole sub-tree)
// whenever it grows or closes a gap; here growing and erasing move the entries, and building an
// object entry by entry is linear in its size at every level.
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace torma::common {

// The interface basic_json asks of its ObjectType, with the meaning ordered_map gives it: keys
// are found by a linear scan, a new key goes at the end, an existing key keeps its place (and
// emplace/insert leave its value alone), erase closes the gap keeping the order of the rest.
// The comparator and allocator basic_json passes are for pairs with a const key; the comparator
// is not used (equality decides, as in ordered_map) and the allocator is rebound.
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
      : Container{first, last, alloc} {}
  OrderedObject(std::initializer_list<value_type> init, const allocator_type& alloc = allocator_type())
      : Container{init, alloc} {}

 private:
  // Lookup with other key types (a string_view, a char array) only where ordered_map allows it.
  template <class KeyType>
  using if_key = std::enable_if_t<
      nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int>;

  template <class K>
  iterator locate(const K& key) {
    return std::find_if(this->begin(), this->end(),
                        [&](const value_type& entry) { return key_compare{}(entry.first, key); });
  }
  template <class K>
  const_iterator locate(const K& key) const {
    return std::find_if(this->begin(), this->end(),
                        [&](const value_type& entry) { return key_compare{}(entry.first, key); });
  }

  template <class K>
  std::pair<iterator, bool> emplace_new(K&& key, T&& t) {
    // Moving the entries on growth is the point of the type (checked here, where T is complete).
    static_assert(std::is_nothrow_move_constructible_v<value_type>);
    const auto it = locate(key);
    if (it != this->end()) return {it, false};
    Container::emplace_back(std::forward<K>(key), std::forward<T>(t));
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
    Container::erase(it);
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
  iterator erase(iterator pos) { return Container::erase(pos); }
  iterator erase(iterator first, iterator last) { return Container::erase(first, last); }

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
    return {std::prev(this->end()), true};
  }
  template <class InputIt,
            class = std::enable_if_t<std::is_convertible_v<
                typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }
};

}  // namespace torma::common
