import Foundation

let greeter = Greeter(name: "Tarvix")
print(greeter.greeting())
