package com.corvane.quillcore.token;

import com.corvane.quillcore.pdf.SignatureSource;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.cert.CertificateEncodingException;
import java.security.cert.X509Certificate;
import java.util.Arrays;
import javax.naming.InvalidNameException;
import javax.naming.ldap.LdapName;
import javax.naming.ldap.Rdn;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.interfaces.ECKey;
import java.security.interfaces.RSAKey;
import java.util.Map;
import org.bouncycastle.asn1.ASN1Encoding;
import org.bouncycastle.asn1.ASN1ObjectIdentifier;
import org.bouncycastle.asn1.DERSet;
import org.bouncycastle.asn1.cms.Attribute;
import org.bouncycastle.asn1.cms.AttributeTable;
import org.bouncycastle.asn1.cms.CMSAttributes;
import org.bouncycastle.asn1.cms.CMSObjectIdentifiers;
import org.bouncycastle.asn1.ess.ESSCertIDv2;
import org.bouncycastle.asn1.ess.SigningCertificateV2;
import org.bouncycastle.asn1.nist.NISTObjectIdentifiers;
import org.bouncycastle.asn1.pkcs.PKCSObjectIdentifiers;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x509.AlgorithmIdentifier;
import org.bouncycastle.asn1.x509.GeneralName;
import org.bouncycastle.asn1.x509.GeneralNames;
import org.bouncycastle.asn1.x509.IssuerSerial;
import org.bouncycastle.cert.jcajce.JcaCertStore;
import org.bouncycastle.cms.CMSException;
import org.bouncycastle.cms.DefaultSignedAttributeTableGenerator;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.CMSSignedDataGenerator;
import org.bouncycastle.cms.CMSTypedData;
import org.bouncycastle.cms.jcajce.JcaSignerInfoGeneratorBuilder;
import org.bouncycastle.operator.ContentSigner;
import org.bouncycastle.operator.OperatorCreationException;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;
import org.bouncycastle.operator.jcajce.JcaDigestCalculatorProviderBuilder;

/**
 * A logged-in token key and its certificate chain: signs SHA-256 detached CMS on the token, as
 * PAdES baseline wants it (the signing certificate bound by its hash, no signing time: the
 * signature dictionary's /M is the time of signing). Obtained from and given back to {@link Tokens}.
 */
public final class SignerKey implements SignatureSource {
    final long slot;
    private final Provider provider;
    private final PrivateKey key;
    private final X509Certificate[] chain;

    SignerKey(long slot, Provider provider, PrivateKey key, X509Certificate[] chain) {
        this.slot = slot;
        this.provider = provider;
        this.key = key;
        this.chain = chain;
    }

    public X509Certificate certificate() {
        return chain[0];
    }

    /**
     * The CMS holds the chain, the signature value, the issuer's name (twice: the signer's id and
     * its signing-certificate attribute) and a few hundred bytes of structure and attributes; a
     * little room spare does no harm, too little breaks the signature.
     */
    @Override
    public int maxSignatureSize() {
        int size = 1024 + 2 * chain[0].getIssuerX500Principal().getEncoded().length;
        for (X509Certificate c : chain) {
            try {
                size += c.getEncoded().length;
            } catch (CertificateEncodingException e) {
                size += 4096;
            }
        }
        if (chain[0].getPublicKey() instanceof RSAKey rsa) {
            size += (rsa.getModulus().bitLength() + 7) / 8;
        } else if (chain[0].getPublicKey() instanceof ECKey ec) {
            size += 2 * ((ec.getParams().getCurve().getField().getFieldSize() + 7) / 8) + 16;
        } else {
            size += 1024;
        }
        return size;
    }

    @Override
    public String signerName() {
        return commonName(chain[0]);
    }

    static String commonName(X509Certificate cert) {
        String dn = cert.getSubjectX500Principal().getName();
        try {
            for (Rdn rdn : new LdapName(dn).getRdns()) {
                if (rdn.getType().equalsIgnoreCase("CN")) return rdn.getValue().toString();
            }
        } catch (InvalidNameException e) {
            return dn;
        }
        return dn;
    }

    @Override
    public byte[] sign(InputStream content) throws IOException {
        String algorithm = "EC".equals(chain[0].getPublicKey().getAlgorithm()) ? "SHA256withECDSA" : "SHA256withRSA";
        try {
            ContentSigner signer = new JcaContentSignerBuilder(algorithm).setProvider(provider).build(key);
            CMSSignedDataGenerator gen = new CMSSignedDataGenerator();
            gen.addSignerInfoGenerator(new JcaSignerInfoGeneratorBuilder(
                new JcaDigestCalculatorProviderBuilder().build())
                .setSignedAttributeGenerator(new PadesAttributes(signingCertificate(chain[0])))
                .build(signer, chain[0]));
            gen.addCertificates(new JcaCertStore(Arrays.asList(chain)));
            CMSSignedData signed = gen.generate(new StreamedContent(content), false);
            return signed.getEncoded(ASN1Encoding.DER);
        } catch (OperatorCreationException | CertificateEncodingException | CMSException e) {
            throw new IOException("The token could not sign: " + e.getMessage(), e);
        }
    }

    /** ESS signing-certificate-v2: the signer's certificate by its SHA-256 hash, issuer and serial. */
    private static Attribute signingCertificate(X509Certificate cert)
            throws CertificateEncodingException, IOException {
        byte[] hash;
        try {
            hash = MessageDigest.getInstance("SHA-256").digest(cert.getEncoded());
        } catch (NoSuchAlgorithmException e) {
            throw new IOException("SHA-256 is not available", e);
        }
        IssuerSerial issuerSerial = new IssuerSerial(
            new GeneralNames(new GeneralName(X500Name.getInstance(cert.getIssuerX500Principal().getEncoded()))),
            cert.getSerialNumber());
        ESSCertIDv2 id = new ESSCertIDv2(new AlgorithmIdentifier(NISTObjectIdentifiers.id_sha256), hash, issuerSerial);
        return new Attribute(PKCSObjectIdentifiers.id_aa_signingCertificateV2,
            new DERSet(new SigningCertificateV2(new ESSCertIDv2[] {id})));
    }

    /** The library's standard signed attributes less the signing time, plus the signing certificate. */
    private static final class PadesAttributes extends DefaultSignedAttributeTableGenerator {
        PadesAttributes(Attribute signingCertificate) {
            super(new AttributeTable(signingCertificate));
        }

        @Override
        public AttributeTable getAttributes(@SuppressWarnings("rawtypes") Map parameters) {
            return super.getAttributes(parameters).remove(CMSAttributes.signingTime);
        }
    }

    /** The signed bytes, read once as the CMS generator digests them. */
    private static final class StreamedContent implements CMSTypedData {
        private final InputStream in;

        StreamedContent(InputStream in) {
            this.in = in;
        }

        @Override
        public ASN1ObjectIdentifier getContentType() {
            return CMSObjectIdentifiers.data;
        }

        @Override
        public void write(OutputStream out) throws IOException {
            in.transferTo(out);
        }

        @Override
        public Object getContent() {
            return in;
        }
    }
}
