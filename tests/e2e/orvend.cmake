# end-to-end tests of orvend, and of both programs together
