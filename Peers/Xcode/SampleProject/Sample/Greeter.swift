struct Greeter {
    let name: String

    func greeting() -> String {
        return "Hello, \(name)!"
    }

    func shout() -> String {
        return greeting().uppercased()
    }
}
