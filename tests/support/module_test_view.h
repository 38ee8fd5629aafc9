// How a module's own checks look inside it. Each module that needs it has a
// view class (support/<module>_view.h) that shows the members its checks read
// or set, by reference, and no other; inside(m) gives the view of a module,
// of a pointer to it or of an owner that dereferences to it (the view of a
// const module is for reading).
#pragma once

// Each view header names its view: `using type = <the view class>;`.
template <class Module>
struct TestViewOf;

// The base of a view: the module it shows.
template <class Module>
class TestView {
public:
    explicit TestView(Module& m) : m_(m) {}

protected:
    Module& m_;
};

// One member of the module, by reference.
#define KV_TEST_VIEW(Module, member) decltype(Module::member)& member = m_.member;

template <class M, class V = typename TestViewOf<M>::type>
V inside(M& m) {
    return V(m);
}
template <class M, class V = typename TestViewOf<M>::type>
V inside(const M& m) {
    return V(const_cast<M&>(m));
}
template <class M, class V = typename TestViewOf<M>::type>
V inside(M* m) {
    return V(*m);
}
template <class M, class V = typename TestViewOf<M>::type>
V inside(const M* m) {
    return V(const_cast<M&>(*m));
}
template <class Owner>
auto inside(Owner& m) -> decltype(inside(*m.operator->())) {
    return inside(*m.operator->());
}
