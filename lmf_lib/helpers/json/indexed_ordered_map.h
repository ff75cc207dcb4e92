// The object type of `Json`: members in insertion order (the order writers
// need), with a hash index once an object is large enough that a linear
// search per member would make parsing quadratic in its number of keys.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lmf_lib::helpers::json {

// Keeps key-value pairs in a vector and finds them by position, either by scanning or through a
// hash from key to position. Both find overloads, count, at, emplace and erase by key go through
// Position, which trusts the hash whenever it is not empty and scans otherwise. The hash must
// therefore be empty or match the vector: Added extends it after an append, erase rebuilds it, and
// clear empties both. It first appears with the 17th element. An append may reallocate the vector,
// so iterators and references obtained earlier must not be kept across an insertion.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct IndexedOrderedMap : std::vector<std::pair<const Key, T>, Allocator> {
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  // Objects up to this size are searched linearly.
  static constexpr size_type kIndexFrom = 16;

  IndexedOrderedMap() noexcept(noexcept(Container())) : Container{} {}
  explicit IndexedOrderedMap(const Allocator& alloc) noexcept(noexcept(Container(alloc))) : Container{alloc} {}
  template <class It>
  IndexedOrderedMap(It first, It last, const Allocator& alloc = Allocator()) : Container{first, last, alloc} {
    Reindex();
  }
  // Equal keys in the list all stay in the vector; look-ups then reach the first of them.
  IndexedOrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : Container{init, alloc} {
    Reindex();
  }

  template <class KeyType>
  std::pair<iterator, bool> emplace(KeyType&& key, T&& t) {
    // A key already present leaves both the stored value and `t` untouched, and the iterator
    // points at the existing member.
    if (auto it = find(key); it != this->end()) return {it, false};
    Container::emplace_back(std::forward<KeyType>(key), std::forward<T>(t));
    // Must follow the append, because it reads the new key from back() and its position from
    // size() - 1.
    Added();
    return {std::prev(this->end()), true};
  }

  template <class KeyType>
  T& operator[](KeyType&& key) {
    return emplace(std::forward<KeyType>(key), T{}).first->second;
  }
  template <class KeyType>
  const T& operator[](KeyType&& key) const {
    // The const form cannot add a member, so an absent key throws here where the mutable form
    // inserts T{}.
    return at(std::forward<KeyType>(key));
  }

  template <class KeyType>
  T& at(const KeyType& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class KeyType>
  const T& at(const KeyType& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class KeyType>
  iterator find(const KeyType& key) {
    // An absent key gives position size(), which makes the sum end().
    return this->begin() + Position(key);
  }
  template <class KeyType>
  const_iterator find(const KeyType& key) const {
    return this->begin() + Position(key);
  }
  template <class KeyType>
  size_type count(const KeyType& key) const {
    return Position(key) == this->size() ? 0 : 1;
  }

  // Iterators are excluded so that erasing by iterator is not taken for a search by key.
  template <class KeyType, std::enable_if_t<!std::is_same_v<std::decay_t<KeyType>, iterator> &&
                                                !std::is_same_v<std::decay_t<KeyType>, const_iterator>,
                                            int> = 0>
  size_type erase(const KeyType& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    // With `affected` at 0 the loop below would destroy an element and then move from that same
    // destroyed element.
    if (first == last) return first;
    const auto affected = std::distance(first, last);
    const auto offset = std::distance(Container::begin(), first);
    // The elements hold const keys: move each later one down in place.
    for (auto it = first; std::next(it, affected) != Container::end(); ++it) {
      // Erasing positions 1 and 2 of five moves 3 to 1 and 4 to 2; the resize then drops the two
      // moved-from elements at the end.
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, affected))};
    }
    Container::resize(this->size() - static_cast<size_type>(affected));
    // Members behind the gap have new positions, so the old index entries would point at the wrong
    // ones.
    Reindex();
    return Container::begin() + offset;
  }

  void clear() noexcept {
    Container::clear();
    index_.clear();
  }

  // `value.second` is moved from only when the key is new; the key itself is const and gets
  // copied.
  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) {
    if (auto it = find(value.first); it != this->end()) return {it, false};
    Container::push_back(value);
    Added();
    return {std::prev(this->end()), true};
  }
  template <typename InputIt, typename = std::enable_if_t<std::is_convertible_v<
                                  typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

 private:
  // Together with the transparent std::equal_to<>, this lets Position look up a string_view
  // without building a std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // The position of `key`, size() when absent.
  template <class KeyType>
  size_type Position(const KeyType& key) const {
    if (!index_.empty()) {
      auto it = index_.find(std::string_view(key));
      return it == index_.end() ? this->size() : it->second;
    }
    size_type i = 0;
    for (; i < this->size(); ++i) {
      if (Container::operator[](i).first == key) break;
    }
    return i;
  }

  void Added() {
    // The 17th member finds no index and triggers a full build; the 18th is then added alone with
    // position 17.
    if (!index_.empty()) {
      index_.emplace(this->back().first, this->size() - 1);
    } else if (this->size() > kIndexFrom) {
      Reindex();
    }
  }

  // The first of equal keys wins, as a linear search finds it.
  void Reindex() {
    // Cleared before the size check, so an object that shrinks to 16 members goes back to
    // scanning.
    index_.clear();
    if (this->size() <= kIndexFrom) return;
    index_.reserve(this->size());
    for (size_type i = 0; i < this->size(); ++i) index_.emplace(Container::operator[](i).first, i);
  }

  // Owns copies of the keys and stores positions rather than pointers, so it stays valid when the
  // vector reallocates or the whole map is copied.
  std::unordered_map<std::string, size_type, Hash, std::equal_to<>> index_;
};

}  // namespace lmf_lib::helpers::json
