#pragma once
// Reads a member asio keeps private, where the runtime must reach it (a
// coroutine's cancellation state, the executor of a task's coroutine). An
// explicit instantiation may name a private member, so the member pointer is
// taken there and handed out through a friend of a tag:
//
//   struct Tag { friend constexpr auto member_of(Tag); };
//   template struct ExposeMember<Tag, &Class::private_member_>;
//   object.*member_of(Tag{})
//
// A newer Boost may lay these members out otherwise: task.cpp stops the
// build on any other Boost than the one they were checked against.

namespace runtime::detail {

template <typename Tag, auto Member>
struct ExposeMember {
    friend constexpr auto member_of(Tag) { return Member; }
};

}  // namespace runtime::detail
